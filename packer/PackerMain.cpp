// onefile-pack: the command line. Packs a program and its folder into one
// Windows executable; the format itself is in PayloadWriter.
#include "payload/AppFolder.h"
#include "ElfImage.h"
#include "FileIo.h"
#include "identity/IconFile.h"
#include "LauncherChoice.h"
#include "LauncherImage.h"
#include "identity/Manifest.h"
#include "PackError.h"
#include "payload/PayloadWriter.h"
#include "pe/PeChecksum.h"
#include "pe/PeResources.h"
#include "pe/PeWriter.h"
#include "identity/ProgramIdentity.h"
#include "Progress.h"
#include "Unicode.h"

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using NativeString = fs::path::string_type;

namespace {

constexpr size_t READ_CHUNK = 1 << 20;

struct Options {
    bool help = false;
    bool version = false;
    fs::path output;
    fs::path program;
    LauncherRequest launcher;
    IdentityOptions identity;
    std::optional<fs::path> icon;
    CompressionSettings compression = defaultCompressionSettings();
    bool quiet = false;
};


[[noreturn]] void usageError(const std::string &message) {
    throw PackError(message + " (see onefile-pack --help)", EXIT_USAGE);
}

// Options are ASCII, so comparing unit by unit works for either native width.
bool startsWith(const NativeString &arg, const char *text) {
    size_t i = 0;
    for (; text[i] != '\0'; ++i)
        if (i == arg.size() || arg[i] != static_cast<NativeString::value_type>(text[i]))
            return false;
    return true;
}

bool equals(const NativeString &arg, const char *text) {
    return startsWith(arg, text) && arg.size() == std::char_traits<char>::length(text);
}

std::string displayArgument(const NativeString &arg) { return "'" + displayPath(fs::path(arg)) + "'"; }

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

Options parseArguments(const std::vector<NativeString> &args) {
    Options options;
    bool outputSeen = false, programSeen = false, levelSeen = false, threadsSeen = false, launcherSeen = false;
    bool variantSeen = false, checksumSeen = false, executionLevelSeen = false, iconSeen = false;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const NativeString &arg = args[i];
        // The value of an option given as "--name VALUE" or "--name=VALUE".
        auto value = [&](const char *name, bool &seen) -> std::optional<NativeString> {
            const size_t length = std::char_traits<char>::length(name);
            if (!startsWith(arg, name) || (arg.size() > length && arg[length] != '='))
                return std::nullopt;
            if (seen)
                usageError(std::string(name) + " given twice");
            seen = true;
            if (arg.size() > length)
                return arg.substr(length + 1);
            if (i + 1 == args.size())
                usageError(std::string(name) + " needs a value");
            return args[++i];
        };
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg.size() == 1) {
            if (programSeen)
                usageError("more than one program given: " + quoted(options.program) + " and " + displayArgument(arg));
            if (arg.empty())
                usageError("the program path is empty");
            options.program = arg;
            programSeen = true;
        } else if (equals(arg, "--")) {
            optionsEnded = true;
        } else if (equals(arg, "-h") || equals(arg, "--help")) {
            options.help = true;
        } else if (equals(arg, "--version")) {
            options.version = true;
        } else if (equals(arg, "-q") || equals(arg, "--quiet")) {
            options.quiet = true;
        } else if (equals(arg, "--checksum") || equals(arg, "--no-checksum")) {
            const bool checksum = equals(arg, "--checksum");
            if (checksumSeen && checksum != options.compression.checksum)
                usageError("choose one, not both --checksum and --no-checksum");
            options.compression.checksum = checksum;
            checksumSeen = true;
        } else if (equals(arg, "--no-program-resources")) {
            options.identity.programResources = false;
        } else if (auto icon = value("--icon", iconSeen)) {
            if (icon->empty())
                usageError("the icon path is empty");
            options.icon = fs::path(*icon);
        } else if (bool repeatable = false; auto setting = value("--version-string", repeatable)) {
            options.identity.versionStrings.push_back(parseVersionString(*setting));
        } else if (auto level = value("--execution-level", executionLevelSeen)) {
            const std::string text = displayPath(fs::path(*level));
            if (!isExecutionLevel(text))
                usageError("--execution-level takes asInvoker, highestAvailable or requireAdministrator, not " +
                           displayArgument(*level));
            options.identity.executionLevel = text;
        } else if (auto output = equals(arg, "-o") ? value("-o", outputSeen) : value("--output", outputSeen)) {
            if (output->empty())
                usageError("the output path is empty");
            options.output = *output;
        } else if (auto launcher = value("--launcher", launcherSeen)) {
            if (launcher->empty())
                usageError("the launcher path is empty");
            options.launcher.path = fs::path(*launcher);
        } else if (auto level = value("--level", levelSeen)) {
            options.compression.level = parseNumber("--level", *level, 1, ZSTD_maxCLevel());
        } else if (auto threads = value("--threads", threadsSeen)) {
            options.compression.workers = parseNumber("--threads", *threads, 1, maxCompressionWorkers());
        } else {
            const LauncherVariant *variant = nullptr;
            for (size_t v = 0; v < LAUNCHER_VARIANT_COUNT; ++v)
                if (LAUNCHER_VARIANTS[v].option != nullptr && equals(arg, LAUNCHER_VARIANTS[v].option))
                    variant = &LAUNCHER_VARIANTS[v];
            if (variant == nullptr)
                usageError("unknown option " + displayArgument(arg));
            if (variantSeen && variant != options.launcher.variant)
                usageError(std::string("choose one launcher, not both ") + options.launcher.variant->option + " and " +
                           variant->option);
            options.launcher.variant = variant;
            variantSeen = true;
        }
    }
    if (options.help || options.version)
        return options;
    if (variantSeen && options.launcher.path)
        usageError(std::string(options.launcher.variant->option) + " chooses a launcher of this build; " +
                   "it cannot be combined with --launcher");
    if (!outputSeen)
        usageError("no output file given; name it with -o OUT.exe");
    if (!programSeen)
        usageError("no program given");
    return options;
}

void printHelp() {
    std::printf(
        "Usage: onefile-pack -o OUT.exe [options] APPDIR/PROGRAM.exe\n"
        "\n"
        "Packs PROGRAM.exe and every other file below its folder APPDIR into one\n"
        "Windows executable, OUT.exe. Started, OUT.exe unpacks them into a new\n"
        "folder under the user's temporary directory, runs PROGRAM.exe there with\n"
        "its own command line, and removes the folder when the program ends.\n"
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
        "program the GUI one. PROGRAM.exe must be a Windows executable (not a DLL)\n"
        "for x64, x86 or ARM64. OUT.exe takes PROGRAM.exe's icons and version\n"
        "information, so that Windows shows them for it, and the execution level its\n"
        "manifest asks for. To choose the launcher yourself:\n",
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

// The output must not be one of the inputs (writing it would destroy the
// input, also through a link or a hard link) and must not lie inside the
// folder being packed, where a later run would pack the earlier output.
void checkOutputPath(const fs::path &output, const AppFolder &app, const fs::path &launcher) {
    std::error_code ec;
    const fs::file_status status = fs::status(output, ec);
    if (fs::is_directory(status))
        throw PackError("the output " + quoted(output) + " is a directory");
    // The folders that hold the output, from its own up to the root: the
    // parents of its real folder, not of the path as written, in which
    // "app/.." would be taken for a folder inside "app".
    const fs::path folder = fs::weakly_canonical(fs::absolute(output, ec).parent_path(), ec);
    for (fs::path dir = folder; !ec && !dir.empty(); dir = dir.parent_path()) {
        std::error_code ignored;
        if (fs::equivalent(dir, app.folder, ignored))
            throw PackError("the output " + quoted(output) + " lies inside the application folder " +
                            quoted(app.folder) + " and would be packed along with it");
        if (dir == dir.parent_path())
            break;
    }
    if (!fs::exists(status))
        return;
    auto refuseSame = [&](const fs::path &input) {
        std::error_code ignored;
        if (fs::equivalent(output, input, ignored))
            throw PackError("the output " + quoted(output) + " is the same file as the input " + quoted(input));
    };
    refuseSame(launcher);
    for (const AppEntry &entry : app.entries)
        refuseSame(entry.source);
}

// Returns the number of data bytes packed.
uint64_t packEntry(PayloadWriter &writer, const AppEntry &entry, std::vector<unsigned char> &buffer,
                   Progress &progress) {
    InputFile file(entry.source);
    const uint64_t size = file.size();
    writer.beginEntry(entry.name, size);
    for (uint64_t left = size; left > 0;) {
        checkInterrupted();
        const size_t got = file.read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), left)));
        if (got == 0)
            throw PackError("the file " + quoted(entry.source) + " shrank while it was being packed");
        writer.entryData(buffer.data(), got);
        left -= got;
        progress.advance(got);
    }
    unsigned char probe;
    if (file.read(&probe, 1) != 0)
        throw PackError("the file " + quoted(entry.source) + " grew while it was being packed");
    return size;
}

// Everything written also goes into the PE checksum.
class ChecksummingSink : public ByteSink {
public:
    explicit ChecksummingSink(ByteSink &out) : out_(out) {}
    void write(const void *data, size_t size) override {
        out_.write(data, size);
        checksum_.add(data, size);
    }
    uint32_t checksum() const { return checksum_.value(); }

private:
    ByteSink &out_;
    PeChecksum checksum_;
};

// A Linux launcher starts only a Linux program, a Windows launcher only a
// Windows one: a mismatch (through --launcher) would pack a file that can
// never run its program.
void checkLauncherFitsProgram(const fs::path &launcherPath, bool linuxLauncher, const ProgramInfo &program) {
    if (linuxLauncher == program.linux_program)
        return;
    throw PackError("the launcher " + quoted(launcherPath) +
                    (linuxLauncher ? " is the Linux launcher" : " is a Windows launcher") + ", but the program is " +
                    (program.linux_program ? "an x86-64 Linux executable" : "a Windows program"));
}

struct PackedImage {
    std::vector<unsigned char> bytes;
    size_t checksumOffset = 0; // where the CheckSum field lies; 0: no PE image
    Identity identity;
};

// The launcher image with the program's identity in its resources. A program
// that is no PE image adds nothing (run() refuses a Linux program under a
// Windows launcher before it gets here).
PackedImage packedImage(InputFile &launcher, const PeImage *program, const IdentityOptions &options) {
    const std::string launcherName = "the launcher " + quoted(launcher.path());
    const std::string programName = program ? "the program " + quoted(program->file().path()) : "";
    ResourceList programResources;
    try {
        const auto wanted = [&](const ResourceKey &type) { return identityNeedsType(options, type); };
        if (program != nullptr && (options.programResources || !options.executionLevel))
            programResources = readResources(*program, wanted);
    } catch (const PeFormatError &error) {
        throw PackError("the resources of " + programName + " cannot be read: " + error.what() +
                        "; --no-program-resources with --execution-level leaves them alone");
    }
    try {
        const PeImage image(launcher);
        PackedImage packed;
        packed.identity = assembleIdentity(readResources(image), programResources, options, programName, launcherName);
        packed.bytes = imageWithResources(image, packed.identity.resources);
        packed.checksumOffset = image.checksumOffset();
        return packed;
    } catch (const PeFormatError &error) {
        throw PackError(launcherName + " cannot take the program's resources: " + error.what());
    }
}

// A Linux launcher is copied as it is: resources and the PE checksum are
// Windows matters.
PackedImage launcherImage(InputFile &launcher, const ProgramInfo &program, const IdentityOptions &options) {
    if (!hasElfMagic(launcher))
        return packedImage(launcher, program.image ? &*program.image : nullptr, options);
    PackedImage copied;
    copied.bytes.resize(static_cast<size_t>(launcher.size()));
    launcher.readAt(0, copied.bytes.data(), copied.bytes.size());
    return copied;
}

int run(const std::vector<NativeString> &args) {
    const Options options = parseArguments(args);
    if (options.help) {
        printHelp();
        return EXIT_OK;
    }
    if (options.version) {
        // The zstd version is the linked library's, not the header's.
        std::printf("onefile-pack %s (zstd %s)\n", ONEFILE_VERSION, ZSTD_versionString());
        return EXIT_OK;
    }
    catchInterrupts();

    const AppFolder app = listApplication(options.program);
    InputFile program(app.entries.front().source);
    const ProgramInfo programInfo = checkProgram(program);
    const LauncherChoice choice = chooseLauncher(options.launcher, options.program, programInfo);
    const fs::path &launcherPath = choice.path;
    std::error_code ec;
    if (!fs::is_regular_file(launcherPath, ec))
        throw PackError("the launcher " + quoted(launcherPath) +
                        (fs::exists(launcherPath, ec) ? " is not a regular file" : " does not exist"));
    InputFile launcher(launcherPath);
    checkLauncherImage(launcher);
    checkOutputPath(options.output, app, launcherPath);

    checkLauncherFitsProgram(launcherPath, hasElfMagic(launcher), programInfo);
    IdentityOptions identityOptions = options.identity;
    if (hasElfMagic(launcher)) {
        // An ELF file has no resources and no manifest: these options would
        // change nothing, and saying nothing would let a user believe they did.
        const char *windowsOnly = options.icon                              ? "--icon"
                                  : !identityOptions.versionStrings.empty() ? "--version-string"
                                  : identityOptions.executionLevel          ? "--execution-level"
                                  : !identityOptions.programResources       ? "--no-program-resources"
                                                                            : nullptr;
        if (windowsOnly != nullptr)
            throw PackError("the launcher " + quoted(launcherPath) + " is a Linux program: " + windowsOnly +
                            " applies to Windows executables only");
    }
    if (options.icon)
        identityOptions.icon = readIconFile(*options.icon);
    const PackedImage image = launcherImage(launcher, programInfo, identityOptions);

    OutputFile output(options.output);
    ChecksummingSink sink(output);
    PayloadWriter writer(sink, options.compression);
    Progress progress(!options.quiet && standardErrorIsTerminal(), app.totalBytes);
    std::vector<unsigned char> buffer(READ_CHUNK);

    writer.writeImage(image.bytes.data(), image.bytes.size());
    writer.beginEntries();
    uint64_t bytesIn = 0;
    for (const AppEntry &entry : app.entries)
        bytesIn += packEntry(writer, entry, buffer, progress);
    writer.finish();
    if (image.checksumOffset != 0) {
        unsigned char checksum[4];
        pe::put32(checksum, sink.checksum());
        output.writeAt(image.checksumOffset, checksum, sizeof checksum);
    }
    checkInterrupted();
    output.commit();
    progress.clear();

    const uint64_t bytesOut = writer.bytesWritten() - writer.payloadStart();
    if (!programInfo.note.empty())
        std::fprintf(stderr, "onefile-pack: %s\n", programInfo.note.c_str());
    if (!options.quiet)
        std::fprintf(stderr, "onefile-pack: %s: %zu %s, %llu bytes in, %llu bytes out (%.1f%%); %s\n",
                     displayPath(options.output).c_str(), app.entries.size(),
                     app.entries.size() == 1 ? "file" : "files", static_cast<unsigned long long>(bytesIn),
                     static_cast<unsigned long long>(bytesOut), bytesIn == 0 ? 0.0 : 100.0 * bytesOut / bytesIn,
                     choice.reason.c_str());
    const Identity &identity = image.identity;
    if (!options.quiet && image.checksumOffset != 0 && identity.executionLevel != "asInvoker")
        std::fprintf(stderr, "onefile-pack: execution level %s: %s\n", identity.executionLevel.c_str(),
                     identity.levelReason.c_str());
    if (writer.bytesWritten() > MAX_SIGNABLE_SIZE)
        std::fprintf(stderr, "onefile-pack: warning: %s is larger than 2 GiB; once signed it would not start\n",
                     displayPath(options.output).c_str());
    return EXIT_OK;
}

int runAndReport(const std::vector<NativeString> &args) {
    try {
        return run(args);
    } catch (const PackError &error) {
        std::fprintf(stderr, "onefile-pack: %s\n", error.what());
        return error.status();
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "onefile-pack: out of memory\n");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "onefile-pack: %s\n", error.what());
    }
    return EXIT_BAD_INPUT;
}

} // namespace

#ifdef _WIN32
// Wide arguments: the narrow ones are in the ANSI code page, which cannot
// hold every file name.
extern "C" int wmain(int argc, wchar_t **argv) { return runAndReport(std::vector<NativeString>(argv + 1, argv + argc)); }
#else
int main(int argc, char **argv) { return runAndReport(std::vector<NativeString>(argv + 1, argv + argc)); }
#endif
