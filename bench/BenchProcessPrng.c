// bcryptprimitives.dll for the benchmark's own Wine prefix: Wine 8.0 has
// none, and programs built with Rust 1.78 or later or with Go 1.22 or later
// (biome.exe, esbuild.exe from the npm registry) import its ProcessPrng and
// stop at load without it (biome: status 0xC0000135; esbuild: "fatal error:
// bcryptprimitives.dll not found"). Later Wine versions implement it over
// the same system generator; the programs call it a few times at start-up.
#include <windows.h>

#include <bcrypt.h>

// Always TRUE, as documented: callers do not check it.
__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    // BCryptGenRandom takes a ULONG count; SIZE_T is wider on Win64.
    while (size > 0) {
        ULONG piece = size > 0x40000000 ? 0x40000000 : (ULONG)size;
        if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            // Nothing to report to: the documented contract has no failure.
            // Wine's generator does not fail; stop rather than spin.
            return TRUE;
        }
        data += piece;
        size -= piece;
    }
    return TRUE;
}
