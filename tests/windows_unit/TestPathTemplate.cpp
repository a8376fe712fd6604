// expandPathTemplate: the template grammar as one table with a fixed time
// value and the real temporary directory and process id; the temporary
// directory query at its limits and failing; the time value's reading; the
// real launcher name; and PROGRAM from processes started with chosen command
// lines.
#include "HelpersPathTemplate.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// July 2024: an 18-digit value, as for every present-day date.
const unsigned long long FIXED_TIME = 133662000001234567ULL;
// Must stay the decimal form of FIXED_TIME. Its 18 digits also determine the capacities 18, 19 and
// 20 in the table below.
const wchar_t FIXED_TIME_TEXT[] = L"133662000001234567";

// Shared by setFakeTime and fakeTimeSource, since a plain function pointer cannot carry a value of
// its own.
FILETIME fake_time;

void WINAPI fakeTimeSource(FILETIME *time) {
    *time = fake_time;
}

// Splits the value into FILETIME halves: 1ULL << 32 becomes high 1, low 0.
void setFakeTime(unsigned long long value) {
    fake_time.dwLowDateTime = (DWORD)value;
    fake_time.dwHighDateTime = (DWORD)(value >> 32);
}

std::vector<DWORD> temp_query_counts;

// Fails as GetTempPathW does, by returning 0, and never touches the buffer. It records the
// capacity it was offered so that a test can check it.
DWORD WINAPI failingTempQuery(DWORD capacity, wchar_t *) {
    temp_query_counts.push_back(capacity);
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
}

std::wstring realTempPath() {
    wchar_t path[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, path);
    EXPECT_GT(length, 0u);
    // On success the returned length excludes the terminator, so it is exactly the length of the
    // text.
    return std::wstring(path, length);
}

std::wstring processIdText() {
    return std::to_wstring(GetCurrentProcessId());
}

// The search resumes behind each inserted value, so a value that contains the token is not
// expanded again. The token must not be empty, or the loop would not end.
std::wstring replaced(std::wstring text, const std::wstring &token, const std::wstring &value) {
    for (size_t at = text.find(token); at != std::wstring::npos; at = text.find(token, at + value.size())) {
        text.replace(at, token.size(), value);
    }
    return text;
}

// <TEMP>, <PID> and <TIME> in an expected text stand for the values.
std::wstring withValues(const wchar_t *expected) {
    std::wstring text = replaced(expected, L"<TEMP>", realTempPath());
    text = replaced(text, L"<PID>", processIdText());
    return replaced(text, L"<TIME>", FIXED_TIME_TEXT);
}

class PathTemplateTest : public testing::Test {
  protected:
    void SetUp() override {
        setFakeTime(FIXED_TIME);
        path_template_time_source = fakeTimeSource;
        temp_query_counts.clear();
    }
    // Both sources are global pointers. Restoring them here, even after a failed assertion, lets
    // the tests without this fixture use the real ones.
    void TearDown() override {
        path_template_time_source = GetSystemTimeAsFileTime;
        path_template_temp_query = GetTempPathW;
    }
};

// NotExpanded is a false return that still leaves terminated text in the output; Aborts means the
// process ends, so there is no output to compare.
enum class Outcome { Expanded, NotExpanded, Aborts };

struct TemplateCase {
    const char *name;
    const wchar_t *pattern;
    // Counted in wchar_t units with the terminator: "abc" needs 4, and with 3 only "ab" is left.
    size_t capacity;
    Outcome outcome;
    const wchar_t *expected; // the output, also after a false result
};

// GoogleTest finds this function by its name and uses it to print a case in failure messages.
void PrintTo(const TemplateCase &c, std::ostream *os) {
    *os << c.name;
}

// These strings must stay above the table and live as long as it does, because the table stores
// their c_str() pointers. 1023 units is the longest name that is looked up; one more aborts.
const std::wstring NAME_1023 = L"%" + std::wstring(1023, L'n') + L"%";
const std::wstring NAME_1024 = L"%" + std::wstring(1024, L'n') + L"%";
const std::wstring OPEN_NAME_1023 = L"a%" + std::wstring(1023, L'n');

// Running out of room has three results. A literal returns false, while a number or PROGRAM
// aborts: 18 digits need 19 units, so 18 abort. TEMP is dropped and expansion goes on: in
// "abc%TEMP%d" with capacity 5, two units remain after "abc", too few for the path, so "d" and the
// terminator take them.
const TemplateCase TEMPLATE_CASES[] = {
    {"EmptyTemplate", L"", 1, Outcome::Expanded, L""},
    {"LiteralExactFit", L"abc", 4, Outcome::Expanded, L"abc"},
    {"LiteralOneShort", L"abc", 3, Outcome::NotExpanded, L"ab"},
    {"LauncherTemplate", L"%TEMP%\\onefile_%PID%_%TIME%", 4096, Outcome::Expanded,
     L"<TEMP>\\onefile_<PID>_<TIME>"},
    {"NamesInAnyCase", L"%temp%|%Pid%|%TIME%|%tImE%", 4096, Outcome::Expanded,
     L"<TEMP>|<PID>|<TIME>|<TIME>"},
    {"AdjacentVariables", L"%PID%%TIME%", 4096, Outcome::Expanded, L"<PID><TIME>"},
    {"EmptyName", L"a%%b", 4096, Outcome::NotExpanded, L"a"},
    {"UnknownNameAfterText", L"ab%FOO%c", 4096, Outcome::NotExpanded, L"ab"},
    {"NameWithEnvironmentSyntaxIsUnknown", L"x%TMP%", 4096, Outcome::NotExpanded, L"x"},
    {"UnterminatedVariableDropped", L"abc%TEMP", 4096, Outcome::Expanded, L"abc"},
    {"LonePercentDropped", L"abc%", 4096, Outcome::Expanded, L"abc"},
    {"Name1023UnitsLookedUp", NAME_1023.c_str(), 4096, Outcome::NotExpanded, L""},
    {"OpenName1023UnitsDropped", OPEN_NAME_1023.c_str(), 4096, Outcome::Expanded, L"a"},
    {"Name1024Units", NAME_1024.c_str(), 4096, Outcome::Aborts, nullptr},
    {"NumberExactFit", L"%TIME%", 19, Outcome::Expanded, L"<TIME>"},
    {"NumberOneShort", L"%TIME%", 18, Outcome::Aborts, nullptr},
    {"LiteralAfterValueOneShort", L"%TIME%x", 19, Outcome::NotExpanded, L"<TIME>"},
    {"LiteralAfterValueExactFit", L"%TIME%x", 20, Outcome::Expanded, L"<TIME>x"},
    {"PidDoesNotFit", L"%PID%", 1, Outcome::Aborts, nullptr},
    {"ProgramDoesNotFit", L"%PROGRAM%", 1, Outcome::Aborts, nullptr},
    {"TempDoesNotFitInRest", L"abc%TEMP%d", 5, Outcome::Expanded, L"abcd"},
    {"Capacity0", L"", 0, Outcome::Aborts, nullptr},
};

class PathTemplateTable : public PathTemplateTest,
                          public testing::WithParamInterface<TemplateCase> {};

TEST_P(PathTemplateTable, Expands) {
    const TemplateCase &c = GetParam();
    // A sentinel beyond the capacity shows any write past it.
    std::vector<wchar_t> output(c.capacity + 1, L'#');
    if (c.outcome == Outcome::Aborts) {
        // The call runs in a child process, which must exit with 3, the code of abort() in
        // Microsoft's C runtime, and print nothing to stderr.
        EXPECT_EXIT(expandPathTemplate(output.data(), c.pattern, c.capacity),
                    testing::ExitedWithCode(3), "^$");
        // Going on would make the aborting call in the test process itself and then read a null
        // expected text.
        return;
    }
    bool result = expandPathTemplate(output.data(), c.pattern, c.capacity);
    EXPECT_EQ(result, c.outcome == Outcome::Expanded);
    // Building the string from a bare pointer relies on a terminator, which is required after a
    // false result too.
    EXPECT_EQ(std::wstring(output.data()), withValues(c.expected));
    EXPECT_EQ(output[c.capacity], L'#');
}

INSTANTIATE_TEST_SUITE_P(Table, PathTemplateTable, testing::ValuesIn(TEMPLATE_CASES),
                         [](const testing::TestParamInfo<TemplateCase> &info) {
                             // This becomes part of the test's name, so case names must be unique
                             // and hold only letters, digits or underscores.
                             return std::string(info.param.name);
                         });

TEST_F(PathTemplateTest, TempQueryAtItsLimit) {
    std::wstring temp = realTempPath();
    ASSERT_EQ(temp.back(), L'\\');
    std::vector<wchar_t> output(temp.size() + 1);
    EXPECT_TRUE(expandPathTemplate(output.data(), L"%TEMP%", temp.size() + 1));
    EXPECT_EQ(std::wstring(output.data()), temp);
    // One unit less leaves no room for the terminator. The path is then left out whole, not cut
    // short, and the result is still true.
    EXPECT_TRUE(expandPathTemplate(output.data(), L"%TEMP%", temp.size()));
    EXPECT_EQ(std::wstring(output.data()), L"");
}

TEST_F(PathTemplateTest, TempQueryFailingLeavesTheLiteralSeparatorFirst) {
    path_template_temp_query = failingTempQuery;
    std::vector<wchar_t> output(4096);
    EXPECT_TRUE(expandPathTemplate(output.data(), L"%TEMP%\\onefile_%PID%_%TIME%", 4096));
    EXPECT_EQ(std::wstring(output.data()), withValues(L"\\onefile_<PID>_<TIME>"));
}

TEST_F(PathTemplateTest, TempQueryGetsTheRemainingCapacityClampedTo32Bits) {
    path_template_temp_query = failingTempQuery;
    std::vector<wchar_t> output(16);
    EXPECT_TRUE(expandPathTemplate(output.data(), L"ab%TEMP%", 10));
    // The query writes nothing here, so a capacity beyond the buffer is safe.
    EXPECT_TRUE(expandPathTemplate(output.data(), L"%TEMP%", (1ULL << 32) + 5));
    // 10 units less the two of "ab" leave 8. Plain truncation of 2^32 + 5 to 32 bits would have
    // offered 5, so MAXDWORD proves the clamp.
    EXPECT_EQ(temp_query_counts, (std::vector<DWORD>{8, MAXDWORD}));
}

TEST_F(PathTemplateTest, TimeIsOneSigned64BitNumberHighHalfFirst) {
    wchar_t output[32];
    // Only the high half is set, to 1. Swapped halves would print 1 instead of 4294967296.
    setFakeTime(1ULL << 32);
    EXPECT_TRUE(expandPathTemplate(output, L"%TIME%", 32));
    EXPECT_EQ(std::wstring(output), L"4294967296");
    // With all bits set, an unsigned reading would print 18446744073709551615; -1 shows the signed
    // one.
    setFakeTime(~0ULL);
    EXPECT_TRUE(expandPathTemplate(output, L"%TIME%", 32));
    EXPECT_EQ(std::wstring(output), L"-1");
}

// The name the launcher gets from the real sources: the temporary directory
// (its separator doubled by the template's own), onefile_, the process id,
// an underscore and an 18-digit time.
TEST(PathTemplate, RealSourcesGiveTheLauncherName) {
    std::vector<wchar_t> output(4096);
    ASSERT_TRUE(expandPathTemplate(output.data(), L"%TEMP%\\onefile_%PID%_%TIME%", 4096));
    std::wstring prefix = realTempPath() + L"\\onefile_" + processIdText() + L"_";
    std::wstring name(output.data());
    // Has to be an ASSERT: if name were shorter than prefix, the substr call below would throw.
    ASSERT_EQ(name.substr(0, prefix.size()), prefix);
    std::wstring time = name.substr(prefix.size());
    EXPECT_EQ(time.size(), 18u) << "time: " << testing::PrintToString(time);
    EXPECT_EQ(time.find_first_not_of(L"0123456789"), std::wstring::npos);
}

// PROGRAM needs a process with a known command line: path-template-probe.exe,
// next to this test exe, prints its expansion of "%Program%|%PID%".

std::wstring ownDirectory() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring own(path, length);
    // Keeps the trailing backslash, so a file name can be appended directly.
    return own.substr(0, own.rfind(L'\\') + 1);
}

struct ProbeRun {
    DWORD exit_code;
    DWORD process_id;
    std::wstring output;
};

// Takes the command line by value because CreateProcessW may write into the buffer it is given.
ProbeRun runProbe(std::wstring command_line) {
    // An exit code of ~0u stands until a real one is read, so a probe that never started fails the
    // callers' check for 0.
    ProbeRun run = {~0u, 0, L""};
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), NULL, TRUE};
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        ADD_FAILURE() << "CreatePipe: " << GetLastError();
        return run;
    }
    // Both ends were created inheritable; the child needs only the write end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    // Error output shares the pipe, so anything the probe prints there breaks the exact comparison
    // of the output.
    startup.hStdError = write_end;
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessW(NULL, &command_line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup,
                                  &process);
    // Saved at once, because CloseHandle below may overwrite the last error.
    DWORD error = GetLastError();
    // The parent's write end must be closed before reading; while it is open, ReadFile would never
    // see the end of the pipe and the loop would hang.
    CloseHandle(write_end);
    if (!started) {
        ADD_FAILURE() << "CreateProcessW: " << error;
        CloseHandle(read_end);
        return run;
    }
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    // Reads to the end before waiting for the process: a child blocked on a full pipe would never
    // exit.
    while (ReadFile(read_end, chunk, sizeof(chunk), &got, NULL) && got > 0) {
        bytes.append(chunk, got);
    }
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.exit_code);
    run.process_id = process.dwProcessId;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    // The bytes are raw UTF-16 units, two bytes each; the division drops an odd last byte.
    run.output.assign((const wchar_t *)bytes.data(), bytes.size() / sizeof(wchar_t));
    return run;
}

TEST(PathTemplateProgram, QuotedPathWithSpacesComesUnquoted) {
    std::wstring directory = realTempPath() + L"onefile probe " + processIdText();
    std::wstring probe = directory + L"\\probe copy.exe";
    // A directory left behind by an earlier run with the same process id is accepted, and the copy
    // below overwrites an old probe.
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(CopyFileW((ownDirectory() + L"path-template-probe.exe").c_str(), probe.c_str(), FALSE))
        << GetLastError();

    ProbeRun run = runProbe(L"\"" + probe + L"\" first \"second argument\"");
    EXPECT_EQ(run.exit_code, 0u);
    // Only the first word of the command line counts: its quotes are gone, its spaces stay and the
    // arguments do not appear.
    EXPECT_EQ(run.output, probe + L"|" + std::to_wstring(run.process_id));

    // Right after the child's exit its image can still be locked for a moment.
    for (int attempt = 0; attempt < 50 && !DeleteFileW(probe.c_str()); attempt++) {
        // Up to 50 tries, 20 ms apart, limit the wait to about a second.
        Sleep(20);
    }
    RemoveDirectoryW(directory.c_str());
}

TEST(PathTemplateProgram, RelativeNameStaysRelative) {
    // CreateProcessW finds the name in the directory of this exe.
    ProbeRun run = runProbe(L"path-template-probe --some-option");
    EXPECT_EQ(run.exit_code, 0u);
    // PROGRAM is the name as typed, without the directory or the .exe that CreateProcessW supplied
    // to find the file.
    EXPECT_EQ(run.output, L"path-template-probe|" + std::to_wstring(run.process_id));
}

} // namespace
