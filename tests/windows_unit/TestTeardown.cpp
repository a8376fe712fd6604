// The child process, the console control handler and the removal of the
// tree, with the probe program as the child.
#include "RunState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Cuts the executable's path at its last backslash, so C:\\x\\test.exe gives C:\\x without a
// trailing separator.
std::wstring ownDirectory() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring directory = path;
    return directory.substr(0, directory.rfind(L'\\'));
}

// Found relative to the test executable, not the current directory, which one of the tests
// changes.
std::wstring probePath() {
    return ownDirectory() + L"\\..\\tools\\onefile-probe.exe";
}

// GetTempPathW ends its result with a backslash, so callers append a name directly.
std::wstring tempDirectory() {
    wchar_t path[MAX_PATH];
    GetTempPathW(MAX_PATH, path);
    return path;
}

// The process id separates test processes running at once, and the counter separates calls within
// one. With tag "link", process 1234 and a first call the name ends in onefile-unit-link-1234-0. A
// directory left over under the same name makes the creation fail and is reported.
std::wstring freshDirectory(const wchar_t *tag) {
    static int counter = 0;
    std::wstring path = tempDirectory() + L"onefile-unit-" + tag + L"-" + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::to_wstring(counter++);
    EXPECT_TRUE(CreateDirectoryW(path.c_str(), NULL));
    return path;
}

// A failed ASSERT returns from this helper only; the calling test is marked as failed but carries
// on. The handle is closed before returning, so it cannot hold up a later removal.
void writeFile(const std::wstring &path, const char *content) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << "error " << GetLastError();
    DWORD written = 0;
    WriteFile(file, content, (DWORD)strlen(content), &written, NULL);
    CloseHandle(file);
}

// True for files and directories alike. Any failure to read the attributes counts as absent, so a
// path over the length limit must be passed in its long form.
bool exists(const std::wstring &path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Long paths need the \\?\ form on Windows unless the system opts in; Wine
// takes either.
std::wstring longForm(const std::wstring &path) {
    // The prefix switches off path normalisation, so the path must be absolute and use backslashes
    // without "." or ".." parts.
    return L"\\\\?\\" + path;
}

// Points the globals that teardownRun works from at `path`. The flag is what permits the removal:
// with it at 0 the directory stays, as a test below checks. The path and its terminator must fit
// in extract_dir.
void useExtractDir(const std::wstring &path) {
    memset(extract_dir, 0, sizeof(extract_dir));
    wcscpy(extract_dir, path.c_str());
    extract_dir_created = 1;
}

// The code under test keeps its state in globals shared by the whole process, so each test has to
// start and end with them reset. extract_dir itself keeps its text, which has no effect once
// extract_dir_created is 0.
class Teardown : public ::testing::Test {
protected:
    // The handler would wait for a main thread that ends the process, and
    // marks the run as stopping, which would park the next launchChild.
    void SetUp() override {
        handler_grace_ms = 0;
        teardown_started = 0;
        child_relayed = 0;
    }

    void TearDown() override {
        teardown_started = 0;
        child_relayed = 0;
        extract_dir_created = 0;
        child_process = NULL;
        // A null value deletes the variable, so no later child inherits this test's actions.
        SetEnvironmentVariableW(L"ONEFILE_PROBE", NULL);
    }
};

// The directory template puts two separators after the temporary path; a
// temporary directory may be given with "." or ".." or forward slashes. The
// removal reads each the way the system does.
TEST_F(Teardown, RemovesANestedTreeWithReadOnlyFilesWhateverTheSpelling) {
    // Each function turns the plain root into another spelling of the same directory. In "dots",
    // root\\a\\.\\b\\..\\.. goes down to root\\a\\b and two levels back up to root, which works
    // because the tree really contains a\\b.
    const struct {
        const wchar_t *name;
        std::wstring (*spell)(const std::wstring &root);
    } spellings[] = {
        {L"doubled", [](const std::wstring &root) {
             std::wstring doubled = root;
             // Doubles the last separator: C:\\Temp\\x becomes C:\\Temp\\\\x.
             return doubled.insert(doubled.rfind(L'\\'), L"\\");
         }},
        {L"trailing", [](const std::wstring &root) { return root + L"\\"; }},
        {L"dots", [](const std::wstring &root) { return root + L"\\a\\.\\b\\..\\.."; }},
        {L"slashes", [](const std::wstring &root) {
             std::wstring slashes = root;
             for (wchar_t &c : slashes) {
                 c = c == L'\\' ? L'/' : c;
             }
             return slashes;
         }},
    };
    for (const auto &spelling : spellings) {
        std::wstring root = freshDirectory(spelling.name);
        CreateDirectoryW((root + L"\\a").c_str(), NULL);
        CreateDirectoryW((root + L"\\a\\b").c_str(), NULL);
        CreateDirectoryW((root + L"\\empty").c_str(), NULL);
        writeFile(root + L"\\top.txt", "x");
        writeFile(root + L"\\a\\b\\deep.bin", "y");
        writeFile(root + L"\\a\\locked.txt", "z");
        // DeleteFile normally refuses a read-only file, so the removal has to deal with the
        // attribute first.
        SetFileAttributesW((root + L"\\a\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY);

        useExtractDir(spelling.spell(root));
        teardownRun();
        // Checked through the plain root, so the result does not depend on how the spelling is
        // resolved.
        EXPECT_FALSE(exists(root)) << spelling.name;
        // Cleans up if the expectation above failed; otherwise the directory is already gone.
        removeTree(root.c_str());
    }
}

// A tree with folders goes on the removal's threads, each folder's path
// rebuilt from its names: a wide tree of names of every length, a chain
// 200 folders deep, and a file held for a moment deep inside, which takes
// a second pass. The folder beside it, whose name the root's begins, stays.
TEST_F(Teardown, RemovesAWideAndDeepTreeOnItsThreadsAndNothingBeside) {
    std::wstring root = freshDirectory(L"wide");
    std::wstring beside = root + L"x";
    ASSERT_TRUE(CreateDirectoryW(beside.c_str(), NULL));
    writeFile(beside + L"\\kept.txt", "kept");
    std::vector<std::wstring> folders = {root};
    for (size_t i = 0; folders.size() < 120; i++) {
        std::wstring folder = folders[i / 4] + L"\\" + std::wstring(1 + i % 9, (wchar_t)(L'a' + i % 26));
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL));
        folders.push_back(folder);
        for (int file = 0; file < 3; file++) {
            writeFile(folder + L"\\f" + std::to_wstring(file) + L".txt", "x");
        }
    }
    std::wstring deep = longForm(root);
    for (int level = 0; level < 200; level++) {
        deep += L"\\" + std::to_wstring(level);
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), NULL)) << level;
    }
    writeFile(deep + L"\\bottom.txt", "y");
    std::wstring held_path = folders.back() + L"\\f0.txt";
    HANDLE held = CreateFileW(held_path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    HANDLE release = CreateThread(
        NULL, 0,
        [](void *handle) -> DWORD {
            Sleep(300);
            CloseHandle((HANDLE)handle);
            return 0;
        },
        held, 0, NULL);
    ASSERT_NE((HANDLE)NULL, release);

    removeTree(root.c_str());
    WaitForSingleObject(release, INFINITE);
    CloseHandle(release);
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(exists(beside + L"\\kept.txt"));
    removeTree(beside.c_str());
}

TEST_F(Teardown, RemovesPathsLongerThanMaxPathAndNothingElse) {
    std::wstring root = freshDirectory(L"long");
    std::wstring outside = freshDirectory(L"cwd");
    writeFile(outside + L"\\canary.txt", "keep me");

    std::wstring deep = root;
    // Each level adds 41 characters, so a root of 60 ends at 429, well over MAX_PATH. The levels
    // are made one at a time because CreateDirectoryW creates only the last component.
    while (deep.size() < 400) {
        deep += L"\\" + std::wstring(40, L'd');
        ASSERT_TRUE(CreateDirectoryW(longForm(deep).c_str(), NULL)) << GetLastError();
    }
    writeFile(longForm(deep + L"\\file.txt"), "deep");

    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    // Relative paths now resolve next to the canary, so a removal that lost the front of a long
    // path would do its damage where the test can see it.
    SetCurrentDirectoryW(outside.c_str());
    // The root goes in without the long prefix; reaching the deep entries is left to the removal.
    useExtractDir(root);
    teardownRun();
    // Must come before `outside` is removed, because Windows does not let a process's current
    // directory be deleted.
    SetCurrentDirectoryW(previous);

    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(exists(outside + L"\\canary.txt"));
    removeTree(outside.c_str());
}

TEST_F(Teardown, RemovesADirectoryLinkWithoutEnteringIt) {
    std::wstring root = freshDirectory(L"link");
    std::wstring target = freshDirectory(L"target");
    writeFile(target + L"\\precious.txt", "keep me");
    // Wine 8 reports success and makes nothing: links planted from the Unix
    // side are tested end to end instead.
    BOOL made = CreateSymbolicLinkW((root + L"\\link").c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
    DWORD attributes = GetFileAttributesW((root + L"\\link").c_str());
    // Both directories are removed first, since GTEST_SKIP returns from the test at once.
    if (!made || attributes == INVALID_FILE_ATTRIBUTES) {
        removeTree(root.c_str());
        removeTree(target.c_str());
        GTEST_SKIP() << "no directory links can be made here";
    }
    // GetFileAttributesW describes the link itself, not its target, so this confirms that a real
    // link is in place before the removal is judged by it.
    ASSERT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT);

    useExtractDir(root);
    teardownRun();
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(exists(target + L"\\precious.txt"));
    removeTree(target.c_str());
}

// Takes over the handle: the test that starts this thread must not close it too. The delay has to
// stay within the time the removal goes on retrying.
DWORD WINAPI closeLater(void *handle) {
    Sleep(400);
    CloseHandle((HANDLE)handle);
    return 0;
}

TEST_F(Teardown, RetriesAFileThatIsInUseForAMoment) {
    std::wstring root = freshDirectory(L"busy");
    writeFile(root + L"\\child.exe", "MZ");
    // Sharing for reading but not for deletion makes each attempt to delete the file fail until
    // this handle is closed.
    HANDLE held = CreateFileW((root + L"\\child.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                              NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    HANDLE closer = CreateThread(NULL, 0, closeLater, held, 0, NULL);

    useExtractDir(root);
    teardownRun();
    WaitForSingleObject(closer, INFINITE);
    CloseHandle(closer);
    EXPECT_FALSE(exists(root));
}

// One entry that cannot be deleted must not stop the rest: the sibling directory goes, the held
// file and therefore the root stay.
TEST_F(Teardown, GivesUpSilentlyOnAFileThatStaysInUse) {
    std::wstring root = freshDirectory(L"stuck");
    CreateDirectoryW((root + L"\\sub").c_str(), NULL);
    writeFile(root + L"\\sub\\other.txt", "gone");
    writeFile(root + L"\\stuck.txt", "stays");
    HANDLE held = CreateFileW((root + L"\\stuck.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                              NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);

    useExtractDir(root);
    testing::internal::CaptureStdout();
    DWORD started = GetTickCount();
    teardownRun();
    // Unsigned subtraction gives the right span even if the tick count wraps to zero in between.
    DWORD took = GetTickCount() - started;
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_LT(took, (DWORD)REMOVAL_RETRY_MS + 2000) << "the retries are bounded";
    EXPECT_FALSE(exists(root + L"\\sub"));
    EXPECT_TRUE(exists(root + L"\\stuck.txt"));

    // With the handle closed the same tree can be removed, which shows that only the open file was
    // in the way.
    CloseHandle(held);
    removeTree(root.c_str());
    EXPECT_FALSE(exists(root));
}

// The sweep's removal: at its limit it stops before the next entry, and
// in its retries of a file in use, and leaves the rest where it was for a
// later removal.
TEST_F(Teardown, ARemovalWithinATimeLimitStopsThereAndALaterOneGoesOn) {
    std::wstring root = freshDirectory(L"limited");
    CreateDirectoryW((root + L"\\sub").c_str(), NULL);
    writeFile(root + L"\\sub\\file.txt", "x");
    writeFile(root + L"\\top.txt", "y");

    EXPECT_TRUE(removeTreeWithin(root.c_str(), GetTickCount(), 0));
    EXPECT_TRUE(exists(root + L"\\sub\\file.txt"));
    EXPECT_TRUE(exists(root + L"\\top.txt"));

    HANDLE held = CreateFileW((root + L"\\top.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                              NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    EXPECT_TRUE(removeTreeWithin(root.c_str(), GetTickCount(), 200)) << "stopped in the retries, not given up";
    EXPECT_FALSE(exists(root + L"\\sub"));
    EXPECT_TRUE(exists(root + L"\\top.txt"));
    CloseHandle(held);

    EXPECT_FALSE(removeTreeWithin(root.c_str(), GetTickCount(), 60000));
    EXPECT_FALSE(exists(root));
}

TEST_F(Teardown, NothingHappensWithoutAChildOrACreatedDirectory) {
    std::wstring root = freshDirectory(L"untouched");
    useExtractDir(root);
    extract_dir_created = 0;
    teardownRun();
    EXPECT_TRUE(exists(root));
    removeTree(root.c_str());
}

// The numbers 3, 4 and 7 stand for no handled event and must leave the tree alone. A false result
// passes the event on to the next handler. teardown_started is not reset between rows, so a later
// event must still remove a new directory.
TEST_F(Teardown, TheHandlerActsOnTheFiveEventsAndAlwaysReturnsFalse) {
    const struct {
        DWORD type;
        bool removes;
    } table[] = {
        {CTRL_C_EVENT, true},      {CTRL_BREAK_EVENT, true},    {CTRL_CLOSE_EVENT, true}, {3, false}, {4, false},
        {CTRL_LOGOFF_EVENT, true}, {CTRL_SHUTDOWN_EVENT, true}, {7, false},
    };
    for (const auto &row : table) {
        std::wstring root = freshDirectory(L"handler");
        useExtractDir(root);
        EXPECT_FALSE(onConsoleControl(row.type)) << "type " << row.type;
        EXPECT_EQ(row.removes, !exists(root)) << "type " << row.type;
        // Needed for the rows whose tree is meant to survive.
        removeTree(root.c_str());
    }
}

// launchChild takes no arguments, so the program goes in through launch_path and its instructions
// through the environment. The variable stays set until the next call or TearDown.
int runProbe(const wchar_t *actions) {
    SetEnvironmentVariableW(L"ONEFILE_PROBE", actions);
    wcscpy(launch_path, probePath().c_str());
    return launchChild();
}

TEST_F(Teardown, TheChildsExitCodePassesThroughBitForBit) {
    // 256 would turn into 0 if only the low byte were kept, and the last two are negative as int,
    // which is why the result is cast back to unsigned.
    const unsigned codes[] = {0, 7, 255, 256, 0xC0000005u, 0xFFFFFFFFu};
    for (unsigned code : codes) {
        std::wstring actions = L"exit=" + std::to_wstring(code);
        EXPECT_EQ(code, (unsigned)runProbe(actions.c_str())) << "code " << code;
        EXPECT_EQ(nullptr, child_process) << "the child is no longer tracked";
    }
}

TEST_F(Teardown, TheChildSeesTheParentVariable) {
    std::wstring out = freshDirectory(L"parent") + L"\\report.txt";
    std::wstring actions = L"out=" + out + L" parent";
    ASSERT_EQ(0, runProbe(actions.c_str()));

    HANDLE file = CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    // The zeroed buffer is read one byte short, so the text always ends in a terminator.
    char text[4096] = {};
    DWORD read = 0;
    ReadFile(file, text, sizeof(text) - 1, &read, NULL);
    CloseHandle(file);
    // The newline is part of the match, so process 12 is not mistaken for 123.
    std::string expected = "parent=" + std::to_string(GetCurrentProcessId()) + "\n";
    EXPECT_NE(std::string::npos, std::string(text).find(expected)) << text;
    removeTree(out.substr(0, out.rfind(L'\\')).c_str());
}

// Lives on the stack of the test that starts the thread, so that test must wait for the thread
// before leaving the scope.
struct RaceArguments {
    DWORD delay_ms;
    DWORD type;
};

// Counts from the moment the child is tracked: an event before that parks
// the main thread for good, which the end-to-end tests cover.
DWORD WINAPI eventLater(void *argument) {
    RaceArguments *race = (RaceArguments *)argument;
    // Gives up after 10000 short sleeps and sends the event anyway, so a child that never starts
    // cannot hang the test.
    for (int waited = 0; child_process == NULL && waited < 10000; waited++) {
        Sleep(1);
    }
    Sleep(race->delay_ms);
    onConsoleControl(race->type);
    return 0;
}

// A control event on another thread while the main thread waits for the
// child, or as the child ends, or after it: both threads finish
// with the same child, the status is the child's, the directory goes and no
// handle is left open. Without a console the relay itself may fail, which is
// reported and changes nothing else.
TEST_F(Teardown, AControlEventAtAnyMomentOfTheChildsLife) {
    // The probe sleeps for 50 ms, so the delays fall early in its life, close around its end and
    // well after it. Odd delays (5, 45, 55) send a break event, the even ones Ctrl+C.
    for (DWORD delay : {0, 5, 20, 45, 50, 55, 80, 150}) {
        std::wstring root = freshDirectory(L"race");
        useExtractDir(root);
        RaceArguments race = {delay, delay % 2 ? (DWORD)CTRL_BREAK_EVENT : (DWORD)CTRL_C_EVENT};

        DWORD handles_before = 0, handles_after = 0;
        // Counted before the event thread is created and again after its handle is closed, so any
        // difference comes from the launch, the handler or the teardown.
        GetProcessHandleCount(GetCurrentProcess(), &handles_before);
        testing::internal::CaptureStdout();
        HANDLE event_thread = CreateThread(NULL, 0, eventLater, &race, 0, NULL);
        int status = runProbe(L"sleep=50 exit=0x10");
        WaitForSingleObject(event_thread, INFINITE);
        CloseHandle(event_thread);
        teardownRun();
        // The probe's report and, where the relay fails, its message.
        testing::internal::GetCapturedStdout();
        GetProcessHandleCount(GetCurrentProcess(), &handles_after);

        // The handler has marked the run as stopping; left set, that would park launchChild in the
        // next round.
        teardown_started = 0;
        child_relayed = 0;
        EXPECT_EQ(0x10, status) << "delay " << delay;
        EXPECT_EQ(handles_before, handles_after) << "delay " << delay;
        EXPECT_EQ(nullptr, child_process);
        EXPECT_FALSE(exists(root)) << "delay " << delay;
    }
}

TEST_F(Teardown, ASecondEventAfterTheFirstTeardownNeitherRelaysNorWaits) {
    std::wstring root = freshDirectory(L"second");
    useExtractDir(root);
    SetEnvironmentVariableW(L"ONEFILE_PROBE", L"sleep=100");
    wcscpy(launch_path, probePath().c_str());
    // 10 ms after the child is tracked falls inside its 100 ms sleep, so the first event meets a
    // running child.
    RaceArguments race = {10, CTRL_C_EVENT};
    HANDLE event_thread = CreateThread(NULL, 0, eventLater, &race, 0, NULL);
    testing::internal::CaptureStdout();
    launchChild();
    WaitForSingleObject(event_thread, INFINITE);
    CloseHandle(event_thread);

    // Takes away the first round's output, so the second capture holds only what the second event
    // prints.
    std::string first = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    // By now the child has ended, while teardown_started is still set from the first event. The
    // call must return without relaying anything.
    EXPECT_FALSE(onConsoleControl(CTRL_CLOSE_EVENT));
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << "no relay without a tracked child";
    EXPECT_FALSE(exists(root));
    (void)first;
}

}  // namespace
