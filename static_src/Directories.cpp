#include "Directories.h"

PSID currentUser() {
    static union {
        TOKEN_USER user;
        unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } token_user;
    static bool known;
    if (known) {
        return token_user.user.User.Sid;
    }
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return NULL;
    }
    DWORD token_user_size = 0;
    BOOL bool_res = GetTokenInformation(token, TokenUser, &token_user, sizeof(token_user), &token_user_size);
    DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    known = bool_res;
    return known ? token_user.user.User.Sid : NULL;
}

// A protected DACL (nothing inherited from the folder it is made in) with
// one entry for the token's user, inherited by everything created below.
SECURITY_ATTRIBUTES *privateDirectoryAttributes() {
    static union {
        ACL acl;
        unsigned char bytes[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    } dacl;
    static SECURITY_DESCRIPTOR descriptor;
    static SECURITY_ATTRIBUTES attributes;
    if (attributes.nLength != 0) {
        return &attributes;
    }
    PSID user = currentUser();
    if (user == NULL || !InitializeAcl(&dacl.acl, sizeof(dacl), ACL_REVISION) ||
        !AddAccessAllowedAceEx(&dacl.acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
                               user) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, &dacl.acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return NULL;
    }
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    attributes.nLength = sizeof(attributes);
    return &attributes;
}
