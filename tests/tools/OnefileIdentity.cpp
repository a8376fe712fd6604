// onefile-identity: reads the identity of an executable file the way Windows
// programs do (Explorer's Properties, the taskbar) and reports it, so that
// the tests can compare a packed exe with what the packer was given.
//
//   onefile-identity.exe FILE [NAME...]
//
// Report, one UTF-8 "key=value" line each, on standard output:
//   version=none                 when GetFileVersionInfoSizeW finds nothing
//   fixed.file=A.B.C.D           VS_FIXEDFILEINFO's binary file version
//   fixed.product=A.B.C.D        and product version
//   translation=LLLLCCCC         each Translation entry, 8 hex digits
//   string.LLLLCCCC.NAME=VALUE   each NAME of the command line, in each
//                                translation's string table (VerQueryValueW);
//                                missing names are not reported
//   icons=N                      ExtractIconExW's count of icon groups
//   icon.large=WxH               the first group's large icon, as drawn
//   image.SIZE=BYTES:HASH        the RT_ICON image LookupIconIdFromDirectoryEx
//                                picks from the first group for SIZExSIZE,
//                                its length and FNV-1a 32-bit hash
// Exit status 0, or 1 when FILE cannot be read at all.
#include <windows.h>

#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t *text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) {
        WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, NULL, NULL);
    }
    return out;
}

unsigned long fnv1a(const unsigned char *data, DWORD size) {
    unsigned long hash = 2166136261u;
    for (DWORD i = 0; i < size; i++) {
        hash = (hash ^ data[i]) * 16777619u;
    }
    return hash & 0xFFFFFFFFu;
}

void reportVersion(const wchar_t *file, int count, wchar_t **names) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(file, &ignored);
    if (size == 0) {
        printf("version=none\n");
        return;
    }
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(file, 0, size, data.data())) {
        printf("version=unreadable %lu\n", GetLastError());
        return;
    }
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\", (void **)&fixed, &length) && length >= sizeof(*fixed)) {
        printf("fixed.file=%lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
               fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
        printf("fixed.product=%lu.%lu.%lu.%lu\n", fixed->dwProductVersionMS >> 16,
               fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
               fixed->dwProductVersionLS & 0xFFFF);
    }
    WORD *translations = NULL;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", (void **)&translations, &length)) {
        length = 0;
    }
    for (UINT t = 0; t + 4 <= length; t += 4) {
        wchar_t table[9];
        swprintf(table, 9, L"%04x%04x", translations[t / 2], translations[t / 2 + 1]);
        printf("translation=%s\n", utf8(table).c_str());
        for (int n = 0; n < count; n++) {
            std::wstring query = std::wstring(L"\\StringFileInfo\\") + table + L"\\" + names[n];
            wchar_t *value = NULL;
            UINT units = 0;
            if (VerQueryValueW(data.data(), query.c_str(), (void **)&value, &units)) {
                printf("string.%s.%s=%s\n", utf8(table).c_str(), utf8(names[n]).c_str(), utf8(value).c_str());
            }
        }
    }
}

void reportIcons(const wchar_t *file) {
    UINT groups = ExtractIconExW(file, -1, NULL, NULL, 0);
    printf("icons=%u\n", groups);
    if (groups == 0 || groups == UINT_MAX) {
        return;
    }
    HICON large = NULL;
    if (ExtractIconExW(file, 0, &large, NULL, 1) == 1 && large != NULL) {
        ICONINFO info;
        if (GetIconInfo(large, &info)) {
            BITMAP bitmap;
            if (GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap)) {
                printf("icon.large=%ldx%ld\n", bitmap.bmWidth,
                       info.hbmColor ? bitmap.bmHeight : bitmap.bmHeight / 2);
            }
            if (info.hbmColor) {
                DeleteObject(info.hbmColor);
            }
            DeleteObject(info.hbmMask);
        }
        DestroyIcon(large);
    }

    HMODULE module = LoadLibraryExW(file, NULL, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == NULL) {
        return;
    }
    // The first group, as the shell takes it: enumeration order.
    struct First {
        static BOOL CALLBACK take(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
            *(LPWSTR *)param = IS_INTRESOURCE(name) ? name : _wcsdup(name);
            return FALSE;
        }
    };
    LPWSTR group_name = NULL;
    EnumResourceNamesW(module, (LPCWSTR)RT_GROUP_ICON, First::take, (LONG_PTR)&group_name);
    HRSRC group = group_name ? FindResourceW(module, group_name, (LPCWSTR)RT_GROUP_ICON) : NULL;
    HGLOBAL group_data = group ? LoadResource(module, group) : NULL;
    if (group_data != NULL) {
        static const int sizes[] = {16, 32, 48, 256};
        for (int size : sizes) {
            int id = LookupIconIdFromDirectoryEx((PBYTE)LockResource(group_data), TRUE, size, size, LR_DEFAULTCOLOR);
            HRSRC icon = id ? FindResourceW(module, MAKEINTRESOURCEW(id), (LPCWSTR)RT_ICON) : NULL;
            HGLOBAL icon_data = icon ? LoadResource(module, icon) : NULL;
            if (icon_data != NULL) {
                DWORD bytes = SizeofResource(module, icon);
                printf("image.%d=%lu:%08lx\n", size, bytes, fnv1a((const unsigned char *)LockResource(icon_data), bytes));
            }
        }
    }
    FreeLibrary(module);
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: onefile-identity.exe FILE [NAME...]\n");
        return 2;
    }
    if (GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES) {
        fprintf(stderr, "onefile-identity: cannot read %s (error %lu)\n", utf8(argv[1]).c_str(), GetLastError());
        return 1;
    }
    reportVersion(argv[1], argc - 2, argv + 2);
    reportIcons(argv[1]);
    return 0;
}
