#include "CommandLine.h"

#include "FileIo.h"
#include "PackError.h"
#include "Unicode.h"
#include "identity/Manifest.h"

#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace fs = std::filesystem;

namespace {

// Being noreturn, it lets the callers go on after a check as if the condition held:
// parseVersionString, for one, dereferences its optionals right after such a check.
[[noreturn]] void usageError(const std::string &message) {
    throw PackError(message + " (see onefile-pack --help)", EXIT_USAGE);
}

// Goes through fs::path so that a native string of either width ends up as narrow text that fits
// into a message.
std::string displayArgument(const NativeString &arg) { return quoted(fs::path(arg)); }

// Options are ASCII, so comparing unit by unit works for either native width.
bool equals(const NativeString &arg, const char *text) {
    // The whole argument has to match, not just its start: "--out" against "--output" runs out at
    // i = 5 and fails in the loop, while "--output2" passes the loop and fails at the end, where i
    // is 8 but the size is 9.
    size_t i = 0;
    for (; text[i] != '\0'; ++i)
        if (i == arg.size() || arg[i] != static_cast<NativeString::value_type>(text[i]))
            return false;
    return i == arg.size();
}

// Reads a decimal number from lowest to highest, both included, or ends in a usage error that
// names option and the range. A sign, a space or a unit is refused like any other character that
// is not a digit.
int parseNumber(const char *option, const NativeString &text, int lowest, int highest) {
    int number = 0;
    // At most four characters, leading zeros included: "0019" is 19, "00019" is refused. A highest
    // above 9999 could therefore never be reached.
    bool valid = !text.empty() && text.size() <= 4;
    for (auto c : text) {
        // Once false, valid stays false, and the test after the loop then refuses the text
        // whatever number holds. For "19", number goes from 0 to 1 and then to 1 * 10 + 9 = 19.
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
    // Position 0 means an empty name, npos that there is no '=' at all. An empty value is allowed:
    // "Comments=" gives the name "Comments" and an empty string.
    const size_t equal = setting.find('=');
    if (equal == 0 || equal == NativeString::npos)
        usageError("--version-string takes NAME=VALUE, not " + displayArgument(setting));
    // The split is made on the native string and each half is converted by itself, so "A=B=C"
    // gives "A" and "B=C". Either half failing to convert refuses the whole setting.
    const std::optional<std::u16string> name = nativeToUtf16(setting.substr(0, equal));
    const std::optional<std::u16string> value = nativeToUtf16(setting.substr(equal + 1));
    if (!name || !value)
        usageError("--version-string " + displayArgument(setting) + " is not valid Unicode");
    return {*name, *value};
}

// The name the missing -o suggests, for the program's system as its first
// bytes tell (a Windows executable starts with "MZ").
std::string suggestedOutput(const fs::path &program) {
    unsigned char start[2] = {0, 0};
    bool known = false;
    try {
        if (!program.empty()) {
            InputFile file(program);
            known = file.size() >= sizeof start;
            if (known)
                file.readAt(0, start, sizeof start);
        }
    } catch (const PackError &) {
        known = false;
    }
    if (!known)
        return "OUT.exe for a Windows program, -o OUT for a Linux one";
    return start[0] == 'M' && start[1] == 'Z' ? "OUT.exe" : "OUT";
}

// What the options given so far decided, beyond the Options themselves: a
// choice between two switches is refused only when both were given.
struct Parse {
    Options options;
    // Needed because options.compression.checksum holds a value from the start and cannot tell a
    // default from a choice. The launcher needs no such flag: its variant pointer is null until a
    // switch sets it.
    bool checksumChosen = false;
};

void chooseChecksum(Parse &parse, bool checksum) {
    // The same switch twice passes, since the value is equal. With --checksum --no-checksum the
    // first stores true, the second brings false and is refused; the other order fails in the same
    // way.
    if (parse.checksumChosen && checksum != parse.options.compression.checksum)
        usageError("choose one, not both --checksum and --no-checksum");
    parse.options.compression.checksum = checksum;
    parse.checksumChosen = true;
}

// Finds the variant whose option text equals option. The option must be one that LAUNCHER_VARIANTS
// lists, because the conflict message reads the text of the variant found.
void chooseVariant(Parse &parse, const char *option) {
    const LauncherVariant *variant = nullptr;
    for (size_t v = 0; v < LAUNCHER_VARIANT_COUNT; ++v)
        if (std::strcmp(option, LAUNCHER_VARIANTS[v].option) == 0)
            variant = &LAUNCHER_VARIANTS[v];
    const LauncherVariant *chosen = parse.options.launcher.variant;
    // Comparing addresses is enough, as both pointers lead into the same table: --gui twice gives
    // the same entry, --gui --console two different ones.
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

// Keeps an empty path out of Options, where an empty output or program means that none was given.
// The word in what only completes the message.
fs::path nonEmptyPath(const NativeString &value, const char *what) {
    if (value.empty())
        usageError(std::string("the ") + what + " path is empty");
    return fs::path(value);
}

// Where a flag's help stands in --help. Hidden: a flag for the tests alone;
// InAnotherRow: a flag that another row's text describes.
enum class HelpSection { Options, WindowsOnly, General, Launchers, LauncherPath, Inspect, InAnotherRow, Hidden };

void chooseInspect(Parse &parse, InspectMode mode) {
    InspectMode &chosen = parse.options.inspect.mode;
    if (chosen != InspectMode::None && chosen != mode)
        usageError("choose one of --list, --info, --verify and --extract");
    chosen = mode;
}

struct OptionRule {
    const char *name;      // "--output"; also "--output=VALUE" when it takes a value
    const char *shortName; // "-o", or nullptr; its value is always the next argument
    bool takesValue;
    bool repeatable; // given twice, a value option is a usage error unless repeatable
    HelpSection section;
    const char *label; // "-o, --output OUT", as the help shows the flag
    // The help text, one line to each '\n'; helpFrom, when set, makes it
    // from what only the running packer knows.
    const char *help;
    std::string (*helpFrom)();
    void (*apply)(Parse &, const NativeString &value);
};

std::string launcherVariantHelp(const char *option) {
    for (size_t v = 0; v < LAUNCHER_VARIANT_COUNT; ++v) {
        const LauncherVariant &variant = LAUNCHER_VARIANTS[v];
        if (std::strcmp(option, variant.option) == 0)
            return std::string(variant.name) + ", " + variant.fileName + ":\n" + variant.description;
    }
    return {};
}

// The Linux launchers, one per processor: an ELF program gets the one of
// its machine, a '#!' script the first unless --target names another.
std::string linuxTargetHelp() {
    std::string text;
    for (size_t v = 0; v < LINUX_LAUNCHER_COUNT; ++v) {
        const LinuxLauncherVariant &linux_launcher = LINUX_LAUNCHERS[v];
        text += std::string(linux_launcher.target) + ": " + linux_launcher.variant.name + ", " +
                linux_launcher.variant.fileName + ":\n" + linux_launcher.variant.description + "\n";
    }
    return text + "(an ELF program gets the launcher of its processor\n"
                  "by itself; --target chooses one for a '#!' script)";
}

// A switch may be repeated; it means the same each time. Within a section
// the help shows the flags in the order of the rows.
const OptionRule OPTIONS[] = {
    {"--output", "-o", true, false, HelpSection::Options, "-o, --output OUT",
     "the file to write; an existing packed file (or an\n"
     "empty one) is replaced, any other only with --force",
     nullptr, [](Parse &p, const NativeString &v) { p.options.output = nonEmptyPath(v, "output"); }},
    {"--force", "-f", false, true, HelpSection::Options, "-f, --force", "replace OUT even if it is not a packed file",
     nullptr, [](Parse &p, const NativeString &) { p.options.force = true; }},
    {"--root", nullptr, true, false, HelpSection::Options, "--root DIR",
     "pack the tree DIR, with PROGRAM anywhere inside it\n"
     "(a JDK: --root jdk jdk/bin/java); default: PROGRAM's\n"
     "folder",
     nullptr, [](Parse &p, const NativeString &v) { p.options.root = nonEmptyPath(v, "root"); }},
    {"--arg", nullptr, true, true, HelpSection::Options, "--arg ARG",
     "a fixed argument, given to PROGRAM before the\n"
     "caller's own; repeatable, kept in order. At most\n"
     "256, each at most 4,096 bytes. Windows: together at\n"
     "most 16,384 characters of the 32,767 of a command\n"
     "line ({dir} counted as 260), leaving at least 15,000\n"
     "for the program's path and the caller's arguments.\n"
     "Linux: each at most 16,384 bytes ({dir} counted as\n"
     "1,024); arguments and variables together at most\n"
     "1 MiB, leaving the caller at least 1 MiB under the\n"
     "usual 8 MiB stack limit",
     nullptr, [](Parse &p, const NativeString &v) { p.options.arguments.push_back(v); }},
    {"--env", nullptr, true, true, HelpSection::Options, "--env NAME=VALUE",
     "a variable set for PROGRAM; repeatable, a later one\n"
     "of the same name wins. In ARG and VALUE, {dir}\n"
     "stands for the unpacked folder's full path ({{ and\n"
     "}} for braces): --arg {dir}/app.js. PROGRAM also\n"
     "finds that path in ZALTEN_ONEFILE_DIRECTORY. At most\n"
     "256, each at most 8,192 bytes (NAME 1 to 255) and,\n"
     "expanded, 32,767 characters (Windows) or 16,384\n"
     "bytes (Linux)",
     nullptr, [](Parse &p, const NativeString &v) { p.options.variables.push_back({VARIABLE_REPLACES, v}); }},
    {"--env-prepend", nullptr, true, true, HelpSection::Options, "--env-prepend NAME=VALUE",
     "VALUE before the value NAME has, with the list\n"
     "separator of PROGRAM's system between them (':' on\n"
     "Linux, ';' on Windows), or alone when NAME is unset\n"
     "or empty: --env-prepend 'PATH={dir}/bin'. In order\n"
     "with --env (--env X=a --env-append X=b: a:b); the\n"
     "limits of --env, the joined value's expanded too",
     nullptr, [](Parse &p, const NativeString &v) { p.options.variables.push_back({LIST_VARIABLE_PREPEND, v}); }},
    {"--env-append", nullptr, true, true, HelpSection::Options, "--env-append NAME=VALUE",
     "VALUE after the value NAME has, as --env-prepend",
     nullptr, [](Parse &p, const NativeString &v) { p.options.variables.push_back({LIST_VARIABLE_APPEND, v}); }},
    {"--exclude", nullptr, true, true, HelpSection::Options, "--exclude PATTERN",
     "leave out what PATTERN matches: a path relative to\n"
     "the root, '/' between names, * and ? within a name,\n"
     "** for any number of folders (**/*.pyc, docs/**);\n"
     "without '/', a name at any depth (*.pdb, .cache),\n"
     "with one, anchored at the root (/build); a folder\n"
     "goes with everything below it; repeatable",
     nullptr,
     [](Parse &p, const NativeString &v) {
         if (v.empty())
             usageError("--exclude takes a pattern, not an empty text");
         p.options.excludes.push_back(v);
     }},
    {"--level", nullptr, true, false, HelpSection::Options, "--level N", nullptr,
     [] {
         return "zstd compression level, 1 (fastest) to " + std::to_string(ZSTD_maxCLevel()) + " (smallest);\n" +
                "default " + std::to_string(defaultCompressionSettings().level);
     },
     [](Parse &p, const NativeString &v) {
         // The upper bound is asked of the zstd library at run time, and printHelp shows the same
         // call's result, so the help and the check agree.
         p.options.compression.level = parseNumber("--level", v, 1, ZSTD_maxCLevel());
     }},
    {"--no-checksum", nullptr, false, true, HelpSection::Options, "--no-checksum",
     "leave out the checksum of the content; by default one\n"
     "is stored, and the launcher refuses a damaged payload\n"
     "(status 3) before the program starts. --checksum\n"
     "asks for the default",
     nullptr, [](Parse &p, const NativeString &) { chooseChecksum(p, false); }},
    {"--checksum", nullptr, false, true, HelpSection::InAnotherRow, nullptr, nullptr, nullptr,
     [](Parse &p, const NativeString &) { chooseChecksum(p, true); }},
    {"--threads", nullptr, true, false, HelpSection::Options, "--threads N", nullptr,
     [] {
         return "compress on N threads; default: one per processor,\n"
                "at most " +
                std::to_string(MAX_DEFAULT_WORKERS) + ". The output does not depend on N.";
     },
     [](Parse &p, const NativeString &v) {
         // The lowest is 1: the default of one thread per processor is had by leaving the option
         // out, not by giving 0.
         p.options.compression.workers = parseNumber("--threads", v, 1, maxCompressionWorkers());
     }},
    {"--cache", nullptr, false, true, HelpSection::Options, "--cache",
     "unpack once per user and reuse the files: the first\n"
     "start unpacks into the user's cache folder, later\n"
     "starts of the same payload run from there at once\n"
     "(~/.cache/onefile, %LOCALAPPDATA%\\onefile; see the\n"
     "README)",
     nullptr, [](Parse &p, const NativeString &) { p.options.cache = true; }},
    {"--no-program-resources", nullptr, false, true, HelpSection::WindowsOnly, "--no-program-resources",
     "keep the launcher's own blank identity: no icon or\n"
     "version information taken from PROGRAM",
     nullptr, [](Parse &p, const NativeString &) { p.options.identity.programResources = false; }},
    {"--execution-level", nullptr, true, false, HelpSection::WindowsOnly, "--execution-level LEVEL",
     "the rights Windows asks for before OUT starts:\n"
     "asInvoker, highestAvailable or requireAdministrator;\n"
     "default: what PROGRAM's manifest asks for",
     nullptr,
     [](Parse &p, const NativeString &v) {
         const std::string text = displayPath(fs::path(v));
         if (!isExecutionLevel(text))
             usageError("--execution-level takes asInvoker, highestAvailable or requireAdministrator, not " +
                        displayArgument(v));
         p.options.identity.executionLevel = text;
     }},
    {"--icon", nullptr, true, false, HelpSection::WindowsOnly, "--icon FILE.ico",
     "the icon of OUT: all the images of FILE.ico, in\n"
     "place of PROGRAM's icons",
     nullptr, [](Parse &p, const NativeString &v) { p.options.icon = nonEmptyPath(v, "icon"); }},
    {"--version-string", nullptr, true, true, HelpSection::WindowsOnly, "--version-string NAME=VALUE",
     "set one string of OUT's version information\n"
     "(CompanyName, FileDescription, FileVersion,\n"
     "InternalName, LegalCopyright, OriginalFilename,\n"
     "ProductName, ProductVersion, Comments or any other\n"
     "name) in every language it has; repeatable. Without\n"
     "version information one is made for US English.\n"
     "FileVersion and ProductVersion given as 1 to 4\n"
     "numbers such as 2.1.0.7 also set the binary version\n"
     "that Windows compares",
     nullptr,
     [](Parse &p, const NativeString &v) { p.options.identity.versionStrings.push_back(parseVersionString(v)); }},
    {"--quiet", "-q", false, true, HelpSection::General, "-q, --quiet", "no progress display and no summary line",
     nullptr, [](Parse &p, const NativeString &) { p.options.quiet = true; }},
    {"--help", "-h", false, true, HelpSection::General, "-h, --help", "show this help", nullptr,
     [](Parse &p, const NativeString &) { p.options.help = true; }},
    {"--version", nullptr, false, true, HelpSection::General, "--version",
     "show the version of onefile-pack and of its zstd", nullptr,
     [](Parse &p, const NativeString &) { p.options.version = true; }},
    {"--gui", nullptr, false, true, HelpSection::Launchers, "--gui", nullptr, [] { return launcherVariantHelp("--gui"); },
     [](Parse &p, const NativeString &) { chooseVariant(p, "--gui"); }},
    {"--console", nullptr, false, true, HelpSection::Launchers, "--console", nullptr,
     [] { return launcherVariantHelp("--console"); },
     [](Parse &p, const NativeString &) { chooseVariant(p, "--console"); }},
    {"--target", nullptr, true, false, HelpSection::LauncherPath, "--target TARGET", nullptr, linuxTargetHelp,
     [](Parse &p, const NativeString &v) {
         p.options.launcher.linuxTarget = linuxLauncherForTarget(displayPath(fs::path(v)));
         if (p.options.launcher.linuxTarget == nullptr)
             usageError("--target takes " + linuxTargets() + ", not " + displayArgument(v));
     }},
    {"--launcher", nullptr, true, false, HelpSection::LauncherPath, "--launcher PATH",
     "any other: an unsigned 64-bit Windows executable,\n"
     "or an x86-64 or arm64 Linux one, that carries no\n"
     "payload yet",
     nullptr, [](Parse &p, const NativeString &v) { p.options.launcher.path = nonEmptyPath(v, "launcher"); }},
    {"--format-record", nullptr, false, true, HelpSection::Hidden, nullptr, nullptr, nullptr,
     [](Parse &p, const NativeString &) { p.options.formatRecord = true; }},
    {"--list", nullptr, false, true, HelpSection::Inspect, "--list FILE",
     "one line per entry: type, size, mode, time, path",
     nullptr, [](Parse &p, const NativeString &) { chooseInspect(p, InspectMode::List); }},
    {"--info", nullptr, false, true, HelpSection::Inspect, "--info FILE",
     "platform, launcher, program, fixed arguments and\n"
     "variables, cache key, links, attributes, frames,\n"
     "checksum, signature, offsets, identity",
     nullptr, [](Parse &p, const NativeString &) { chooseInspect(p, InspectMode::Info); }},
    {"--verify", nullptr, false, true, HelpSection::Inspect, "--verify FILE",
     "read the whole payload as the launcher does: \"ok\"\n"
     "or what is damaged (status 3)",
     nullptr, [](Parse &p, const NativeString &) { chooseInspect(p, InspectMode::Verify); }},
    {"--extract", nullptr, false, true, HelpSection::Inspect, "--extract FILE [DIR]",
     "write the tree the launcher would unpack, with the\n"
     "modes and times it sets, into DIR, a new or empty\n"
     "folder (default: FILE's name without .exe, plus\n"
     ".unpacked); nothing is left after a damaged payload",
     nullptr, [](Parse &p, const NativeString &) { chooseInspect(p, InspectMode::Extract); }},
    {"--json", nullptr, false, true, HelpSection::Inspect, "--json",
     "with --list, --info or --verify: one JSON document\n"
     "on standard output",
     nullptr, [](Parse &p, const NativeString &) { p.options.inspect.json = true; }},
};
// Also the size of the counters in parseArguments, so these grow with the table.
constexpr size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];

// The option an argument names, as "--name", "--name=VALUE" or "-n"; the
// form it was written in and its inline value, if any. A short form never
// carries its value inline.
const OptionRule *findOption(const NativeString &arg, const char *&written, std::optional<NativeString> &inlineValue) {
    // The first '=' ends the name, so "--arg=a=b" gives the value "a=b". The position counts only
    // for a long form: "-o=x" is compared whole, matches no row and ends up as an unknown option.
    const size_t equal = arg.find('=');
    const bool long_form = arg.size() > 2 && arg[1] == '-';
    const NativeString name = long_form && equal != NativeString::npos ? arg.substr(0, equal) : arg;
    for (const OptionRule &rule : OPTIONS) {
        if (equals(name, rule.name)) {
            // Points to the table's own text, so messages name the option without its value and in
            // the form the user typed, short or long.
            written = rule.name;
            // The sizes differ only if the name was cut at an '='. "--output=" thus has an inline
            // value, an empty one, which is not the same as having none.
            if (name.size() != arg.size())
                inlineValue = arg.substr(equal + 1);
            // A switch with an inline value, such as "--quiet=1" or even "--quiet=", counts as no
            // match, and the caller reports it as an unknown option.
            return rule.takesValue || !inlineValue ? &rule : nullptr;
        }
        if (rule.shortName != nullptr && equals(arg, rule.shortName)) {
            written = rule.shortName;
            return &rule;
        }
    }
    return nullptr;
}

// An inspecting mode reads FILE (and --extract writes DIR); it packs
// nothing, so an output makes no sense with it.
Options &checkInspect(Options &options) {
    InspectRequest &inspect = options.inspect;
    if (options.program.empty())
        usageError("no packed file given");
    if (!options.output.empty())
        usageError("-o names a file to pack into; --list, --info, --verify and --extract only read FILE");
    if (inspect.json && inspect.mode == InspectMode::Extract)
        usageError("--json goes with --list, --info or --verify, not --extract");
    if (options.secondPath && inspect.mode != InspectMode::Extract)
        usageError("more than one packed file given: " + quoted(options.program) + " and " +
                   quoted(*options.secondPath));
    inspect.file = options.program;
    inspect.directory = options.secondPath;
    return options;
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
            if (!options.program.empty() && options.secondPath)
                usageError("more than two paths given: " + quoted(options.program) + ", " +
                           quoted(*options.secondPath) + " and " + displayArgument(arg));
            if (!options.program.empty())
                options.secondPath = nonEmptyPath(arg, "folder");
            else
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
    if (options.inspect.mode != InspectMode::None)
        return checkInspect(options);
    if (options.inspect.json)
        usageError("--json goes with --list, --info or --verify");
    if (options.secondPath)
        usageError("more than one program given: " + quoted(options.program) + " and " + quoted(*options.secondPath));
    if (options.launcher.variant != nullptr && options.launcher.path)
        usageError(std::string(options.launcher.variant->option) + " chooses a launcher of this build; " +
                   "it cannot be combined with --launcher");
    if (options.launcher.linuxTarget != nullptr && (options.launcher.path || options.launcher.variant != nullptr))
        usageError(std::string("--target chooses a Linux launcher of this build; it cannot be combined with ") +
                   (options.launcher.path ? "--launcher" : options.launcher.variant->option));
    if (options.output.empty())
        usageError("no output file given; name it with -o " + suggestedOutput(options.program));
    if (options.program.empty())
        usageError("no program given");
    return options;
}

namespace {

// One flag in the help: its label in a column of 20 and its text beside it,
// a label too long for the column on a line of its own.
void printOptionHelp(const char *label, const std::string &text) {
    constexpr int LABEL_WIDTH = 20;
    const char *indent = "                        ";
    if (std::strlen(label) > LABEL_WIDTH)
        std::printf("  %s\n%s", label, indent);
    else
        std::printf("  %-*s  ", LABEL_WIDTH, label);
    for (char c : text) {
        std::putchar(c);
        if (c == '\n')
            std::fputs(indent, stdout);
    }
    std::putchar('\n');
}

// What stands before a section's flags.
void printSectionHeading(HelpSection section) {
    switch (section) {
    case HelpSection::Options:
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
            "Options:\n");
        break;
    case HelpSection::WindowsOnly:
        std::printf("\nWindows programs only:\n");
        break;
    case HelpSection::General:
        std::printf("\n");
        break;
    case HelpSection::Launchers:
        std::printf("\n"
                    "The launcher, the program in front of the payload (looked for beside\n"
                    "onefile-pack, then in " ONEFILE_LAUNCHER_DIR_FROM_BINDIR ", then in ../windows), follows\n"
                    "PROGRAM: a Windows console program gets the console launcher, a GUI program\n"
                    "the GUI one, a Linux program the Linux one of its processor (x86-64 or\n"
                    "arm64; a '#!' script the x86-64 one). A Windows PROGRAM must be an\n"
                    "executable (not a DLL) for x64, x86 or ARM64; a script is run through its\n"
                    "interpreter, packed as PROGRAM with the script in --arg. A Windows OUT\n"
                    "takes PROGRAM's icons and version information, so that Windows shows them\n"
                    "for it, and the execution level its manifest asks for. To choose the\n"
                    "launcher yourself:\n");
        break;
    case HelpSection::LauncherPath:
        break;
    case HelpSection::Inspect:
        std::printf("\n"
                    "Looking inside a packed file (of either platform, without running it):\n");
        break;
    case HelpSection::InAnotherRow:
    case HelpSection::Hidden:
        break;
    }
}

} // namespace

void printHelp() {
    for (HelpSection section : {HelpSection::Options, HelpSection::WindowsOnly, HelpSection::General,
                                HelpSection::Launchers, HelpSection::LauncherPath, HelpSection::Inspect}) {
        printSectionHeading(section);
        for (const OptionRule &rule : OPTIONS)
            if (rule.section == section)
                printOptionHelp(rule.label, rule.helpFrom ? rule.helpFrom() : rule.help);
    }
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
        "Exit status: 0 packed (or looked into); 1 bad input, an I/O error or an\n"
        "interrupt, or a file that is not a packed file; 2 usage error; 3 a payload\n"
        "that the launcher refuses (damaged, cut off, or holding an option that its\n"
        "launcher does not read).\n");
}
