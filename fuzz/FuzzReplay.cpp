// Runs the fuzz target without libFuzzer over the files given, or over every
// file of the directories given, in name order: the committed corpus as an
// ordinary test, built with the sanitizers.
//
// A file whose name starts with "valid-" must unpack completely and one that
// starts with "bad-" must not; other names (inputs the fuzzer found) only
// have to run without a report. One that starts with "windows-refused-"
// must hold a name that the Windows launcher's rules refuse, and one that
// starts with "windows-taken-" must unpack completely with every name
// taken by them.
#include "FuzzUnpack.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

static const char *const OUTCOME_NAMES[] = {"extracted", "internal check failed", "ended abnormally",
                                            "name refused", "entry file not created",
                                            "stopped: over the harness's budget", "options refused",
                                            "attributes refused", "frames refused"};

static bool startsWith(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

static void collect(const std::string &path, std::vector<std::string> &files) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        exit(1);
    }
    if (!S_ISDIR(info.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR *listing = opendir(path.c_str());
    std::vector<std::string> names;
    while (struct dirent *item = readdir(listing)) {
        if (item->d_name[0] != '.') {
            names.push_back(item->d_name);
        }
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        files.push_back(path + "/" + name);
    }
}

static std::vector<unsigned char> readWhole(const std::string &path) {
    std::vector<unsigned char> bytes;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == NULL) {
        fprintf(stderr, "replay: cannot open %s\n", path.c_str());
        exit(1);
    }
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file)) != 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    fclose(file);
    return bytes;
}

int main(int argc, char **argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        collect(argv[i], files);
    }
    if (files.empty()) {
        fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
        return 2;
    }
    int wrong = 0;
    for (const std::string &path : files) {
        std::vector<unsigned char> bytes = readWhole(path);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        FuzzOutcome outcome = lastFuzzOutcome();
        std::string name = path.substr(path.rfind('/') + 1);
        bool refused = lastWindowsNameRefused();
        bool expected = startsWith(name, "valid-")             ? outcome == FUZZ_EXTRACTED
                        : startsWith(name, "bad-")             ? outcome != FUZZ_EXTRACTED
                        : startsWith(name, "windows-refused-") ? refused
                        : startsWith(name, "windows-taken-")   ? outcome == FUZZ_EXTRACTED && !refused
                                                               : true;
        printf("%-40s %s%s%s\n", name.c_str(), OUTCOME_NAMES[outcome], refused ? ", refused on Windows" : "",
               expected ? "" : "  <-- NOT AS ITS NAME SAYS");
        wrong += expected ? 0 : 1;
    }
    printf("replay: %zu inputs, %d not as expected\n", files.size(), wrong);
    return wrong == 0 ? 0 : 1;
}
