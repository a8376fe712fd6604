// A job that ends every process in it when its last handle closes: the
// runners put the program they start in one, so that nothing it starts
// outlives the runner (a hung test or benchmark run leaves no process).
#ifndef ONEFILE_TESTS_TOOLS_KILL_ON_CLOSE_JOB_H
#define ONEFILE_TESTS_TOOLS_KILL_ON_CLOSE_JOB_H

#include <windows.h>

// The job, or NULL with the last error set; *failed names the call that
// failed.
inline HANDLE createKillOnCloseJob(const char **failed) {
    HANDLE job = CreateJobObjectW(NULL, NULL);
    if (job == NULL) {
        *failed = "CreateJobObjectW";
        return NULL;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        DWORD error = GetLastError();
        CloseHandle(job);
        SetLastError(error);
        *failed = "SetInformationJobObject(limits)";
        return NULL;
    }
    return job;
}

#endif
