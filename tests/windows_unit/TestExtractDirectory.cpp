// The extraction directory: private to the current user, and always new.
#include "RunState.h"

#include "HelpersPathTemplate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// SetUp stores the current time here through a FILETIME pointer; on little-endian Windows the low
// half of a LONGLONG comes first, as in FILETIME. Both stub clocks below build on it.
LONGLONG fixed_time = 0;
// Counts queries to steppedTime. SetUp must reset it, or a later test would start at the stepped
// value.
int time_calls = 0;

// The first two queries give one value, later ones the next: the first name
// can be made to exist, and the retry then finds a fresh one.
void WINAPI steppedTime(FILETIME *time) {
    // With a fixed_time of T, calls one and two give T, and the third and later ones give T + 1.
    // The counter is compared before it is raised.
    LONGLONG value = fixed_time + (time_calls++ < 2 ? 0 : 1);
    time->dwLowDateTime = (DWORD)value;
    time->dwHighDateTime = (DWORD)(value >> 32);
}

// However often a name is expanded with this clock, the time in it stays the same, so retrying
// cannot produce a fresh one.
void WINAPI frozenTime(FILETIME *time) {
    time->dwLowDateTime = (DWORD)fixed_time;
    time->dwHighDateTime = (DWORD)(fixed_time >> 32);
}

class ExtractDirectory : public ::testing::Test {
protected:
    // Directories for TearDown to remove. A test adds a path only once the directory exists;
    // RemoveDirectoryW deletes empty directories only, and its result is ignored.
    std::vector<std::wstring> made;

    void SetUp() override {
        GetSystemTimeAsFileTime((FILETIME *)&fixed_time);
        time_calls = 0;
        // This flag is a global of the code under test and outlives a test. Left set, it would
        // spoil the check that a failed creation leaves it clear.
        extract_dir_created = 0;
    }

    void TearDown() override {
        // The time source is a global pointer, so a stub left in place would reach the tests that
        // run next.
        path_template_time_source = GetSystemTimeAsFileTime;
        for (const std::wstring &directory : made) {
            RemoveDirectoryW(directory.c_str());
        }
    }

    // Fills the global extract_dir and returns a copy, so a test can still compare the first name
    // after createExtractDirectory has changed the global.
    std::wstring expand() {
        EXPECT_TRUE(expandPathTemplate(extract_dir, PATH_TEMPLATE, sizeof(extract_dir) / sizeof(wchar_t)));
        return extract_dir;
    }
};

std::vector<unsigned char> tokenUserSid() {
    HANDLE token;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // Called without a buffer, this fails on purpose and only reports the size needed.
    GetTokenInformation(token, TokenUser, NULL, 0, &size);
    std::vector<unsigned char> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
    PSID sid = ((TOKEN_USER *)buffer.data())->User.Sid;
    // The SID lies inside buffer, which dies on return, so its bytes are copied out rather than
    // its pointer returned.
    return std::vector<unsigned char>((unsigned char *)sid, (unsigned char *)sid + GetLengthSid(sid));
}

// acl points into the heap block of descriptor. Moving a Dacl keeps it valid, but a copy's acl
// would still point into the original's block.
struct Dacl {
    std::vector<unsigned char> descriptor;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    PACL acl = NULL;
};

Dacl readDacl(const wchar_t *path) {
    Dacl dacl;
    DWORD size = 0;
    GetFileSecurityW(path, DACL_SECURITY_INFORMATION, NULL, 0, &size);
    dacl.descriptor.resize(size);
    EXPECT_TRUE(GetFileSecurityW(path, DACL_SECURITY_INFORMATION, dacl.descriptor.data(), size, &size));
    DWORD revision;
    EXPECT_TRUE(GetSecurityDescriptorControl(dacl.descriptor.data(), &dacl.control, &revision));
    BOOL present = FALSE, defaulted = FALSE;
    EXPECT_TRUE(GetSecurityDescriptorDacl(dacl.descriptor.data(), &present, &dacl.acl, &defaulted));
    // A missing or null DACL means access for everybody, so neither may pass as a readable list.
    EXPECT_TRUE(present && dacl.acl != NULL);
    return dacl;
}

bool grantsEveryone(const Dacl &dacl) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = NULL;
    AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
    bool found = false;
    for (DWORD i = 0; dacl.acl != NULL && i < dacl.acl->AceCount; i++) {
        ACCESS_ALLOWED_ACE *ace = NULL;
        // The type is tested before SidStart is read, because other entry types can lay out their
        // data differently. Deny entries therefore do not count.
        if (GetAce(dacl.acl, i, (void **)&ace) && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            EqualSid(&ace->SidStart, everyone)) {
            found = true;
        }
    }
    FreeSid(everyone);
    return found;
}

// Windows keeps the descriptor as given: protected, one entry for the user.
// Wine 8 keeps only what Unix mode bits express and reads back an entry for
// the owner and one for SYSTEM; what shows the difference there is the
// entry for Everyone that a directory made without a descriptor gets.
TEST_F(ExtractDirectory, GrantsTheCurrentUserOnlyAndInheritsNothing) {
    std::wstring name = expand();
    ASSERT_EQ(0, createExtractDirectory());
    made.push_back(name);
    // A name that is free must be kept, not replaced by a newly expanded one.
    EXPECT_EQ(name, extract_dir);
    EXPECT_TRUE(extract_dir_created);

    // A control made with default security: unless grantsEveryone finds its entry here, a false
    // result for the extraction directory would prove nothing.
    std::wstring plain = name + L"_plain";
    ASSERT_TRUE(CreateDirectoryW(plain.c_str(), NULL));
    made.push_back(plain);
    ASSERT_TRUE(grantsEveryone(readDacl(plain.c_str()))) << "the comparison shows nothing here";

    Dacl dacl = readDacl(extract_dir);
    EXPECT_FALSE(grantsEveryone(dacl));

    std::vector<unsigned char> user = tokenUserSid();
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = NULL;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    bool user_has_all = false;
    bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != NULL;
    for (DWORD i = 0; i < dacl.acl->AceCount; i++) {
        ACCESS_ALLOWED_ACE *ace = NULL;
        ASSERT_TRUE(GetAce(dacl.acl, i, (void **)&ace));
        ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
        // The comparison is exact: files and subdirectories must inherit the entry, and an entry
        // itself inherited from the parent would carry INHERITED_ACE and fail.
        EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, ace->Header.AceFlags);
        bool is_user = EqualSid(&ace->SidStart, user.data());
        EXPECT_TRUE(is_user || (wine && EqualSid(&ace->SidStart, system))) << "entry " << i;
        // GENERIC_ALL may be read back as given or already mapped to the file rights it stands
        // for, so both masks count.
        if (is_user && (ace->Mask == GENERIC_ALL || ace->Mask == FILE_ALL_ACCESS)) {
            user_has_all = true;
        }
    }
    FreeSid(system);
    EXPECT_TRUE(user_has_all);
    if (!wine) {
        EXPECT_TRUE(dacl.control & SE_DACL_PROTECTED);
        EXPECT_EQ(1, dacl.acl->AceCount);
    }
}

TEST_F(ExtractDirectory, ANameThatExistsIsNeverUsed) {
    path_template_time_source = steppedTime;
    std::wstring squatted = expand();
    ASSERT_TRUE(CreateDirectoryW(squatted.c_str(), NULL));
    made.push_back(squatted);

    // The directory made above occupies the name in extract_dir, so success requires moving on to
    // the stepped time.
    ASSERT_EQ(0, createExtractDirectory());
    made.push_back(extract_dir);
    EXPECT_NE(squatted, extract_dir);
    EXPECT_TRUE(extract_dir_created);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(extract_dir));
}

TEST_F(ExtractDirectory, EndsWithStatus1WhenEveryNameExists) {
    path_template_time_source = frozenTime;
    std::wstring squatted = expand();
    ASSERT_TRUE(CreateDirectoryW(squatted.c_str(), NULL));
    made.push_back(squatted);

    testing::internal::CaptureStdout();
    int status = createExtractDirectory();
    // Ends the capture before the checks run, so their own messages are not swallowed.
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, status);
    EXPECT_FALSE(extract_dir_created) << "a directory that existed must never be removed as ours";
    // Position 0 means the output starts with this message; whatever follows it is left open.
    EXPECT_EQ(0u, printed.find("Error, failed to create a new extraction directory")) << printed;
}

}  // namespace
