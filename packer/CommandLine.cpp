#include "CommandLine.h"

#include "PackError.h"
#include "Unicode.h"
#include "identity/Manifest.h"

#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void usageError(const std::string &message) {
    throw PackError(message + " (see onefile-pack --help)", EXIT_USAGE);
}

std::string displayArgument(const NativeString &arg) { return quoted(fs::path(arg)); }

// Options are ASCII, so comparing unit by unit works for either native width.
bool equals(const NativeString &arg, const char *text) {
    size_t i = 0;
    for (; text[i] != '\0'; ++i)
        if (i == arg.size() || arg[i] != static_cast<NativeString::value_type>(text[i]))
            return false;
    return i == arg.size();
}

int parseNumber(const char *option, const NativeString &text, int lowest, int highest) {
    int number = 0;
    bool valid = !text.empty() && text.size() <= 4;
    for (auto c : text) {
        valid = valid && c >= '0' && c <= '9';
        number = number * 10 + static_cast<int>(c - '0');
    }
    if (!valid || number < lowest || number > highest)
        usageError(std::string(option) + " takes a whole number from " + std::to_string(lowest) + " to " +
                   std::to_string(highest) + ", not " + displayArgument(text));
    return number;
}

// NAME=VALUE of --version-string, split at the first '=': the value may hold
// more of them, the name may not be empty.
std::pair<std::u16string, std::u16string> parseVersionString(const NativeString &setting) {
    const size_t equal = setting.find('=');
    if (equal == 0 || equal == NativeString::npos)
        usageError("--version-string takes NAME=VALUE, not " + displayArgument(setting));
    const std::optional<std::u16string> name = nativeToUtf16(setting.substr(0, equal));
    const std::optional<std::u16string> value = nativeToUtf16(setting.substr(equal + 1));
    if (!name || !value)
        usageError("--version-string " + displayArgument(setting) + " is not valid Unicode");
    return {*name, *value};
}

// What the options given so far decided, beyond the Options themselves: a
// choice between two switches is refused only when both were given.
struct Parse {
    Options options;
    bool checksumChosen = false;
};

void chooseChecksum(Parse &parse, bool checksum) {
    if (parse.checksumChosen && checksum != parse.options.compression.checksum)
        usageError("choose one, not both --checksum and --no-checksum");
    parse.options.compression.checksum = checksum;
    parse.checksumChosen = true;
}

void chooseVariant(Parse &parse, const char *option) {
    const LauncherVariant *variant = nullptr;
    for (size_t v = 0; v < LAUNCHER_VARIANT_COUNT; ++v)
        if (std::strcmp(option, LAUNCHER_VARIANTS[v].option) == 0)
            variant = &LAUNCHER_VARIANTS[v];
    const LauncherVariant *chosen = parse.options.launcher.variant;
    if (chosen != nullptr && variant != chosen)
        usageError(std::string("choose one launcher, not both ") + chosen->option + " and " + variant->option);
    parse.options.launcher.variant = variant;
}

fs::path nonEmptyPath(const NativeString &value, const char *what) {
    if (value.empty())
        usageError(std::string("the ") + what + " path is empty");
    return fs::path(value);
}

struct OptionRule {
    const char *name;      // "--output"; also "--output=VALUE" when it takes a value
    const char *shortName; // "-o", or nullptr; its value is always the next argument
    bool takesValue;
    bool repeatable; // given twice, a value option is a usage error unless repeatable
    void (*apply)(Parse &, const NativeString &value);
};

// A switch may be repeated; it means the same each time.
const OptionRule OPTIONS[] = {
    {"--output", "-o", true, false,
     [](Parse &p, const NativeString &v) { p.options.output = nonEmptyPath(v, "output"); }},
    {"--level", nullptr, true, false,
     [](Parse &p, const NativeString &v) {
         p.options.compression.level = parseNumber("--level", v, 1, ZSTD_maxCLevel());
     }},
    {"--threads", nullptr, true, false,
     [](Parse &p, const NativeString &v) {
         p.options.compression.workers = parseNumber("--threads", v, 1, maxCompressionWorkers());
     }},
    {"--checksum", nullptr, false, true, [](Parse &p, const NativeString &) { chooseChecksum(p, true); }},
    {"--no-checksum", nullptr, false, true, [](Parse &p, const NativeString &) { chooseChecksum(p, false); }},
    {"--launcher", nullptr, true, false,
     [](Parse &p, const NativeString &v) { p.options.launcher.path = nonEmptyPath(v, "launcher"); }},
    {"--gui", nullptr, false, true, [](Parse &p, const NativeString &) { chooseVariant(p, "--gui"); }},
    {"--console", nullptr, false, true, [](Parse &p, const NativeString &) { chooseVariant(p, "--console"); }},
    {"--no-program-resources", nullptr, false, true,
     [](Parse &p, const NativeString &) { p.options.identity.programResources = false; }},
    {"--execution-level", nullptr, true, false,
     [](Parse &p, const NativeString &v) {
         const std::string text = displayPath(fs::path(v));
         if (!isExecutionLevel(text))
             usageError("--execution-level takes asInvoker, highestAvailable or requireAdministrator, not " +
                        displayArgument(v));
         p.options.identity.executionLevel = text;
     }},
    {"--icon", nullptr, true, false,
     [](Parse &p, const NativeString &v) { p.options.icon = nonEmptyPath(v, "icon"); }},
    {"--version-string", nullptr, true, true,
     [](Parse &p, const NativeString &v) { p.options.identity.versionStrings.push_back(parseVersionString(v)); }},
    {"--root", nullptr, true, false,
     [](Parse &p, const NativeString &v) { p.options.root = nonEmptyPath(v, "root"); }},
    {"--arg", nullptr, true, true, [](Parse &p, const NativeString &v) { p.options.arguments.push_back(v); }},
    {"--env", nullptr, true, true, [](Parse &p, const NativeString &v) { p.options.variables.push_back(v); }},
    {"--exclude", nullptr, true, true,
     [](Parse &p, const NativeString &v) {
         if (v.empty())
             usageError("--exclude takes a pattern, not an empty text");
         p.options.excludes.push_back(v);
     }},
    {"--format-record", nullptr, false, true, [](Parse &p, const NativeString &) { p.options.formatRecord = true; }},
    {"--quiet", "-q", false, true, [](Parse &p, const NativeString &) { p.options.quiet = true; }},
    {"--help", "-h", false, true, [](Parse &p, const NativeString &) { p.options.help = true; }},
    {"--version", nullptr, false, true, [](Parse &p, const NativeString &) { p.options.version = true; }},
};
constexpr size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];

// The option an argument names, as "--name", "--name=VALUE" or "-n"; the
// form it was written in and its inline value, if any. A short form never
// carries its value inline.
const OptionRule *findOption(const NativeString &arg, const char *&written, std::optional<NativeString> &inlineValue) {
    const size_t equal = arg.find('=');
    const bool long_form = arg.size() > 2 && arg[1] == '-';
    const NativeString name = long_form && equal != NativeString::npos ? arg.substr(0, equal) : arg;
    for (const OptionRule &rule : OPTIONS) {
        if (equals(name, rule.name)) {
            written = rule.name;
            if (name.size() != arg.size())
                inlineValue = arg.substr(equal + 1);
            return rule.takesValue || !inlineValue ? &rule : nullptr;
        }
        if (rule.shortName != nullptr && equals(arg, rule.shortName)) {
            written = rule.shortName;
            return &rule;
        }
    }
    return nullptr;
}

} // namespace

Options parseArguments(const std::vector<NativeString> &args) {
    Parse parse;
    Options &options = parse.options;
    unsigned given[OPTION_COUNT] = {};
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const NativeString &arg = args[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg.size() == 1) {
            if (!options.program.empty())
                usageError("more than one program given: " + quoted(options.program) + " and " + displayArgument(arg));
            options.program = nonEmptyPath(arg, "program");
            continue;
        }
        if (equals(arg, "--")) {
            optionsEnded = true;
            continue;
        }
        const char *written = nullptr;
        std::optional<NativeString> value;
        const OptionRule *rule = findOption(arg, written, value);
        if (rule == nullptr)
            usageError("unknown option " + displayArgument(arg));
        if (given[rule - OPTIONS]++ != 0 && !rule->repeatable)
            usageError(std::string(written) + " given twice");
        if (rule->takesValue && !value) {
            if (i + 1 == args.size())
                usageError(std::string(written) + " needs a value");
            value = args[++i];
        }
        rule->apply(parse, value.value_or(NativeString()));
    }
    if (options.help || options.version)
        return options;
    if (options.launcher.variant != nullptr && options.launcher.path)
        usageError(std::string(options.launcher.variant->option) + " chooses a launcher of this build; " +
                   "it cannot be combined with --launcher");
    if (options.output.empty())
        usageError("no output file given; name it with -o OUT.exe");
    if (options.program.empty())
        usageError("no program given");
    return options;
}

void printHelp() {
    std::printf(
        "Usage: onefile-pack -o OUT.exe [options] APPDIR/PROGRAM.exe\n"
        "\n"
        "Packs PROGRAM.exe and every other file below its folder APPDIR into one\n"
        "executable, OUT.exe: a Windows one, or a Linux one for a Linux program.\n"
        "Started, OUT.exe unpacks them into a new folder under the user's temporary\n"
        "directory, runs PROGRAM.exe there with its own command line, and removes\n"
        "the folder when the program ends.\n"
        "\n"
        "Options:\n"
        "  -o, --output OUT.exe  the file to write; an existing file is replaced\n"
        "  --level N             zstd compression level, 1 (fastest) to %d (smallest);\n"
        "                        default %d\n"
        "  --no-checksum         leave out the checksum of the content; by default one\n"
        "                        is stored, and the launcher refuses a damaged payload\n"
        "                        (status 3) before the program starts. --checksum\n"
        "                        asks for the default\n"
        "  --threads N           compress on N threads; default: one per processor,\n"
        "                        at most %d. The output does not depend on N.\n"
        "  --no-program-resources\n"
        "                        keep the launcher's own blank identity: no icon or\n"
        "                        version information taken from PROGRAM.exe\n"
        "  --execution-level LEVEL\n"
        "                        the rights Windows asks for before OUT.exe starts:\n"
        "                        asInvoker, highestAvailable or requireAdministrator;\n"
        "                        default: what PROGRAM.exe's manifest asks for\n"
        "  --icon FILE.ico       the icon of OUT.exe: all the images of FILE.ico, in\n"
        "                        place of PROGRAM.exe's icons\n"
        "  --version-string NAME=VALUE\n"
        "                        set one string of OUT.exe's version information\n"
        "                        (CompanyName, FileDescription, FileVersion,\n"
        "                        InternalName, LegalCopyright, OriginalFilename,\n"
        "                        ProductName, ProductVersion, Comments or any other\n"
        "                        name) in every language it has; repeatable. Without\n"
        "                        version information one is made for US English.\n"
        "                        FileVersion and ProductVersion given as 1 to 4\n"
        "                        numbers such as 2.1.0.7 also set the binary version\n"
        "                        that Windows compares\n"
        "  -q, --quiet           no progress display and no summary line\n"
        "  -h, --help            show this help\n"
        "  --version             show the version of onefile-pack and of its zstd\n"
        "\n"
        "The launcher, the program in front of the payload (looked for beside\n"
        "onefile-pack, then in " ONEFILE_LAUNCHER_DIR_FROM_BINDIR ", then in ../windows), follows\n"
        "PROGRAM.exe's subsystem: a console program gets the console launcher, a GUI\n"
        "program the GUI one, an x86-64 Linux program the Linux one. PROGRAM.exe\n"
        "must be a Windows executable (not a DLL) for x64, x86 or ARM64, or an\n"
        "x86-64 Linux executable. A Windows OUT.exe takes PROGRAM.exe's icons and\n"
        "version information, so that Windows shows them for it, and the execution\n"
        "level its manifest asks for. To choose the launcher yourself:\n",
        ZSTD_maxCLevel(), defaultCompressionSettings().level, MAX_DEFAULT_WORKERS);
    for (size_t v = 0; v < LAUNCHER_VARIANT_COUNT; ++v) {
        const LauncherVariant &variant = LAUNCHER_VARIANTS[v];
        std::printf("  %-20s  %s, %s:\n  %-20s  %s\n", variant.option, variant.name, variant.fileName, "",
                    variant.description);
    }
    std::printf("  %-20s  %s:\n  %-20s  %s\n", "(Linux program)", LINUX_LAUNCHER.fileName, "",
                LINUX_LAUNCHER.description);
    std::printf("  --launcher PATH       any other: an unsigned 64-bit Windows executable,\n"
                "                        or an x86-64 Linux one, that carries no payload yet\n");
    std::printf(
        "\n"
        "PROGRAM.exe comes first in the payload; the other files follow under their\n"
        "paths relative to APPDIR. Directories are not stored: an empty one is not\n"
        "recreated. Symbolic links to regular files are followed and packed under\n"
        "the link's name; links to directories, dangling links and special files\n"
        "(devices, pipes, sockets) are refused. So is every name that Windows\n"
        "cannot create below the unpacking folder: longer than 1023 UTF-16 units,\n"
        "with the characters < > : \" / \\ | ? * or control characters, with a\n"
        "trailing dot or space, a device name such as CON, NUL, COM1 or LPT1 (also\n"
        "with an extension), a name that is not valid UTF-8, and two names that\n"
        "differ only in case. The output may not lie inside APPDIR.\n"
        "\n"
        "The output is written to a temporary file beside OUT.exe and renamed when\n"
        "complete; after a failure or Ctrl-C nothing is left behind. To sign the\n"
        "result, sign OUT.exe itself: the payload stays in place under an\n"
        "Authenticode signature.\n"
        "\n"
        "Exit status: 0 packed; 1 bad input, an I/O error or an interrupt; 2 usage\n"
        "error.\n");
}
