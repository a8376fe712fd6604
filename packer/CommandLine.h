// onefile-pack's command line: what a run was asked to do, and the help that
// describes it. Every usage error is a PackError with status EXIT_USAGE
// whose message ends in "(see onefile-pack --help)".
#ifndef ONEFILE_PACKER_COMMAND_LINE_H
#define ONEFILE_PACKER_COMMAND_LINE_H

#include "LauncherChoice.h"
#include "identity/ProgramIdentity.h"
#include "inspect/Inspect.h"
#include "payload/PayloadWriter.h"
#include "payload/RunSettings.h"

#include <filesystem>
#include <optional>
#include <vector>

// The arguments as the platform gives them: UTF-8 bytes on POSIX hosts,
// UTF-16 units on Windows (wmain), so that every file name reaches the
// packer as it is.
using NativeString = std::filesystem::path::string_type;

struct Options {
    bool help = false;
    bool version = false;
    std::filesystem::path output;
    std::filesystem::path program;
    // --root: the tree that is packed, PROGRAM somewhere inside it; without
    // it PROGRAM's folder.
    std::optional<std::filesystem::path> root;
    // --arg, and --env, --env-prepend and --env-append together, as given,
    // in order; checked when they become records.
    std::vector<NativeString> arguments;
    std::vector<VariableSetting> variables;
    // --exclude, as given.
    std::vector<NativeString> excludes;
    LauncherRequest launcher;
    IdentityOptions identity;
    std::optional<std::filesystem::path> icon;
    CompressionSettings compression = defaultCompressionSettings();
    bool quiet = false;
    // --format-record: the packer's name and version in the payload's
    // options block, for the tests that follow the block end to end.
    bool formatRecord = false;
    // --cache: a cache key in the options block, so that the launcher
    // unpacks once into the user's cache and reuses the tree.
    bool cache = false;
    // --list, --info, --verify, --extract: a packed file looked into, not
    // a program packed (the program's place holds the file).
    InspectRequest inspect;
    // A second path, where the mode takes one (--extract FILE DIR).
    std::optional<std::filesystem::path> secondPath;
    // --force: replace an output that is not a packed file.
    bool force = false;
};

// The arguments after the program name. Without --help or --version, an
// output and a program are required, or one of the inspecting modes and
// its file.
Options parseArguments(const std::vector<NativeString> &args);

void printHelp();

#endif
