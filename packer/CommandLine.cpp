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

// "linux-x86-64 or linux-arm64"
std::string linuxTargets() {
    std::string list;
    for (size_t i = 0; i < LINUX_LAUNCHER_COUNT; ++i)
        list += std::string(i == 0 ? "" : i + 1 == LINUX_LAUNCHER_COUNT ? " or " : ", ") + LINUX_LAUNCHERS[i].target;
    return list;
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
    {"--target", nullptr, true, false,
     [](Parse &p, const NativeString &v) {
         p.options.launcher.linuxTarget = linuxLauncherForTarget(displayPath(fs::path(v)));
         if (p.options.launcher.linuxTarget == nullptr)
             usageError("--target takes " + linuxTargets() + ", not " + displayArgument(v));
     }},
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
    {"--cache", nullptr, false, true, [](Parse &p, const NativeString &) { p.options.cache = true; }},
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
    if (options.launcher.linuxTarget != nullptr && (options.launcher.path || options.launcher.variant != nullptr))
        usageError(std::string("--target chooses a Linux launcher of this build; it cannot be combined with ") +
                   (options.launcher.path ? "--launcher" : options.launcher.variant->option));
    if (options.output.empty())
        usageError("no output file given; name it with -o OUT.exe");
    if (options.program.empty())
        usageError("no program given");
    return options;
}

void printHelp() {
    std::printf(
        "Usage: onefile-pack -o OUT [options] [--root DIR] PROGRAM\n"
        "\n"
        "Packs a Windows program or a Linux program, with every other file below its\n"
        "folder (or below DIR), into one executable OUT: a Windows one for a Windows\n"
        "program (a PE executable), a Linux one for a Linux program (an x86-64 or\n"
        "arm64 ELF executable, or a '#!' script). Started, OUT unpacks them into a\n"
        "new folder under the user's temporary directory, runs PROGRAM there with\n"
        "its own command line, and removes the folder when the program ends.\n"
        "\n"
        "Options:\n"
        "  -o, --output OUT      the file to write; an existing file is replaced\n"
        "  --root DIR            pack the tree DIR, with PROGRAM anywhere inside it\n"
        "                        (a JDK: --root jdk jdk/bin/java); default: PROGRAM's\n"
        "                        folder\n"
        "  --arg ARG             a fixed argument, given to PROGRAM before the\n"
        "                        caller's own; repeatable, kept in order\n"
        "  --env NAME=VALUE      a variable set for PROGRAM; repeatable, a later one\n"
        "                        of the same name wins. In ARG and VALUE, {dir}\n"
        "                        stands for the unpacked folder's full path ({{ and\n"
        "                        }} for braces): --arg {dir}/app.js. PROGRAM also\n"
        "                        finds that path in ZALTEN_ONEFILE_DIRECTORY\n"
        "  --exclude PATTERN     leave out what PATTERN matches: a path relative to\n"
        "                        the root, '/' between names, * and ? within a name,\n"
        "                        ** for any number of folders (**/*.pyc, docs/**);\n"
        "                        a folder goes with everything below it; repeatable\n"
        "  --level N             zstd compression level, 1 (fastest) to %d (smallest);\n"
        "                        default %d\n"
        "  --no-checksum         leave out the checksum of the content; by default one\n"
        "                        is stored, and the launcher refuses a damaged payload\n"
        "                        (status 3) before the program starts. --checksum\n"
        "                        asks for the default\n"
        "  --threads N           compress on N threads; default: one per processor,\n"
        "                        at most %d. The output does not depend on N.\n"
        "  --cache               unpack once per user and reuse the files: the first\n"
        "                        start unpacks into the user's cache folder, later\n"
        "                        starts of the same payload run from there at once\n"
        "                        (~/.cache/onefile, %%LOCALAPPDATA%%\\onefile; see the\n"
        "                        README)\n"
        "\n"
        "Windows programs only:\n"
        "  --no-program-resources\n"
        "                        keep the launcher's own blank identity: no icon or\n"
        "                        version information taken from PROGRAM\n"
        "  --execution-level LEVEL\n"
        "                        the rights Windows asks for before OUT starts:\n"
        "                        asInvoker, highestAvailable or requireAdministrator;\n"
        "                        default: what PROGRAM's manifest asks for\n"
        "  --icon FILE.ico       the icon of OUT: all the images of FILE.ico, in\n"
        "                        place of PROGRAM's icons\n"
        "  --version-string NAME=VALUE\n"
        "                        set one string of OUT's version information\n"
        "                        (CompanyName, FileDescription, FileVersion,\n"
        "                        InternalName, LegalCopyright, OriginalFilename,\n"
        "                        ProductName, ProductVersion, Comments or any other\n"
        "                        name) in every language it has; repeatable. Without\n"
        "                        version information one is made for US English.\n"
        "                        FileVersion and ProductVersion given as 1 to 4\n"
        "                        numbers such as 2.1.0.7 also set the binary version\n"
        "                        that Windows compares\n"
        "\n"
        "  -q, --quiet           no progress display and no summary line\n"
        "  -h, --help            show this help\n"
        "  --version             show the version of onefile-pack and of its zstd\n"
        "\n"
        "The launcher, the program in front of the payload (looked for beside\n"
        "onefile-pack, then in " ONEFILE_LAUNCHER_DIR_FROM_BINDIR ", then in ../windows), follows\n"
        "PROGRAM: a Windows console program gets the console launcher, a GUI program\n"
        "the GUI one, a Linux program the Linux one of its processor (x86-64 or\n"
        "arm64; a '#!' script the x86-64 one). A Windows PROGRAM must be an\n"
        "executable (not a DLL) for x64, x86 or ARM64; a script is run through its\n"
        "interpreter, packed as PROGRAM with the script in --arg. A Windows OUT\n"
        "takes PROGRAM's icons and version information, so that Windows shows them\n"
        "for it, and the execution level its manifest asks for. To choose the\n"
        "launcher yourself:\n",
        ZSTD_maxCLevel(), defaultCompressionSettings().level, MAX_DEFAULT_WORKERS);
    for (size_t v = 0; v < LAUNCHER_VARIANT_COUNT; ++v) {
        const LauncherVariant &variant = LAUNCHER_VARIANTS[v];
        std::printf("  %-20s  %s, %s:\n  %-20s  %s\n", variant.option, variant.name, variant.fileName, "",
                    variant.description);
    }
    for (size_t v = 0; v < LINUX_LAUNCHER_COUNT; ++v) {
        const LinuxLauncherVariant &linux_launcher = LINUX_LAUNCHERS[v];
        const std::string option = std::string("--target ") + linux_launcher.target;
        std::printf("  %s\n  %-20s  %s, %s:\n  %-20s  %s\n", option.c_str(), "", linux_launcher.variant.name,
                    linux_launcher.variant.fileName, "", linux_launcher.variant.description);
    }
    std::printf("                        (an ELF program gets the launcher of its processor\n"
                "                        by itself; --target chooses one for a '#!' script)\n"
                "  --launcher PATH       any other: an unsigned 64-bit Windows executable,\n"
                "                        or an x86-64 or arm64 Linux one, that carries no\n"
                "                        payload yet\n");
    std::printf(
        "\n"
        "PROGRAM comes first in the payload, under its path relative to the root;\n"
        "the other files follow under theirs. Directories are not stored: an empty\n"
        "one is not recreated. Special files (devices, pipes, sockets) are refused,\n"
        "and so is a name longer than 1023 UTF-16 units below the root.\n"
        "\n"
        "For a Windows program, symbolic links to regular files are followed and\n"
        "packed under the link's name; links to directories and dangling links are\n"
        "refused. So is every name that Windows cannot create below the unpacking\n"
        "folder: with the characters < > : \" / \\ | ? * or control characters, with\n"
        "a trailing dot or space, a device name such as CON, NUL, COM1 or LPT1 (also\n"
        "with an extension), a name that is not valid UTF-8, and two names that\n"
        "differ only in case.\n"
        "\n"
        "For a Linux program every name that Linux allows is packed, except one that\n"
        "is not valid UTF-8 or holds a backslash. A symbolic link whose target stays\n"
        "inside the root is kept as the same link (to a directory too); one that\n"
        "leaves the root is followed; a dangling one is left out with a warning. A\n"
        "program whose RPATH or RUNPATH names $ORIGIN folders outside the root gets\n"
        "a warning: pack its whole tree with --root.\n"
        "\n"
        "The output may not lie inside the root. It is written to a temporary file\n"
        "beside OUT and renamed when complete; after a failure or Ctrl-C nothing is\n"
        "left behind. To sign a Windows OUT, sign OUT itself: the payload stays in\n"
        "place under an Authenticode signature.\n"
        "\n"
        "Exit status: 0 packed; 1 bad input, an I/O error or an interrupt; 2 usage\n"
        "error.\n");
}
