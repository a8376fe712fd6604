// onefile-pack: a run, step by step. Packs a program and its folder into one
// executable for the program's system; the command line is in CommandLine,
// the format in core/PayloadFormat.h, the payload options in payload/OptionPlan.
#include "CommandLine.h"
#include "FileIo.h"
#include "LauncherChoice.h"
#include "LauncherImage.h"
#include "OriginPaths.h"
#include "PackError.h"
#include "PackWarnings.h"
#include "Progress.h"
#include "Unicode.h"
#include "identity/IconFile.h"
#include "identity/ProgramIdentity.h"
#include "payload/AppFolder.h"
#include "payload/EntryAttributes.h"
#include "payload/ExcludePatterns.h"
#include "payload/OptionPlan.h"
#include "payload/PayloadWriter.h"
#include "pe/PeChecksum.h"
#include "pe/PeResources.h"
#include "pe/PeWriter.h"

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t READ_CHUNK = 1 << 20;

// An output that cannot be read is not known to be a packed file.
bool isPackedFile(const fs::path &path) {
    try {
        InputFile file(path);
        return carriesPayload(file);
    } catch (const PackError &) {
        return false;
    }
}

// The output must not be one of the inputs (writing it would destroy the
// input, also through a link or a hard link) and must not lie inside the
// folder being packed, where a later run would pack the earlier output.
void checkOutputPath(const fs::path &output, const AppFolder &app, const fs::path &launcher, bool force) {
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
    // Only what this packer would write again, or nothing at all, goes
    // without asking: a mistyped -o must not take a file of the user's.
    if (!force && fs::file_size(output, ec) != 0 && !ec && !isPackedFile(output))
        throw PackError("the output " + quoted(output) + " exists and is not a packed file; give --force to "
                        "replace it");
}

// Returns the number of data bytes packed. With rules, the entry carries its
// attributes, taken from the open file.
uint64_t packEntry(PayloadWriter &writer, const AppEntry &entry, const AttributeRules *rules, bool program,
                   std::vector<unsigned char> &buffer, Progress &progress) {
    InputFile file(entry.source);
    const uint64_t size = file.size();
    // The frame table was planned from the listed sizes.
    if (size != entry.size)
        throw PackError("the file " + quoted(entry.source) + " changed its size while the tree was being packed");
    if (rules != nullptr) {
        const EntryAttributes attributes = entryAttributes(file.stamp(), *rules, program);
        writer.beginEntry(entry.name, size, &attributes);
    } else {
        writer.beginEntry(entry.name, size);
    }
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
    void amend(uint64_t offset, const unsigned char *before, const unsigned char *after, size_t size) {
        checksum_.amend(offset, before, after, size);
    }

private:
    ByteSink &out_;
    PeChecksum checksum_;
};

// A Linux launcher starts only a Linux program of its own processor (or a
// script), a Windows launcher only a Windows one: a mismatch (through
// --launcher) would pack a file that can never run its program.
void checkLauncherFitsProgram(const LauncherImage &launcher, const ProgramInfo &program) {
    const bool linuxLauncher = launcher.system() == TargetSystem::Linux;
    if (launcher.system() == program.system &&
        (!linuxLauncher || !program.linuxMachine || *program.linuxMachine == launcher.machine()))
        return;
    throw PackError("the launcher " + quoted(launcher.path()) + " is " +
                    (linuxLauncher ? std::string("the ") + linuxLauncherFor(launcher.machine()).variant.name
                                   : std::string("a Windows launcher")) +
                    ", but the program is " +
                    (program.system == TargetSystem::Linux ? describeLinuxProgram(program) : "a Windows program"));
}

// An ELF file has no resources and no manifest: these options would change
// nothing, and saying nothing would let a user believe they did.
void checkWindowsOnlyOptions(const LauncherImage &launcher, const Options &options) {
    if (launcher.system() != TargetSystem::Linux)
        return;
    const IdentityOptions &identity = options.identity;
    const char *windowsOnly = options.icon                       ? "--icon"
                              : !identity.versionStrings.empty() ? "--version-string"
                              : identity.executionLevel          ? "--execution-level"
                              : !identity.programResources       ? "--no-program-resources"
                                                                 : nullptr;
    if (windowsOnly != nullptr)
        throw PackError("the launcher " + quoted(launcher.path()) + " is a Linux program: " + windowsOnly +
                        " applies to Windows executables only");
}

struct PackedImage {
    std::vector<unsigned char> bytes;
    size_t checksumOffset = 0; // where the CheckSum field lies; 0: no PE image
    Identity identity;
};

// The Windows launcher image with the program's identity in its resources.
// A program that is no PE image adds nothing (run() refuses a Linux program
// under a Windows launcher before it gets here).
PackedImage packedImage(const LauncherImage &launcher, const PeImage *program, const IdentityOptions &options) {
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
        const PeImage &image = *launcher.pe();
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
PackedImage launcherImage(const LauncherImage &launcher, const ProgramInfo &program, const Options &options) {
    if (launcher.system() == TargetSystem::Windows) {
        IdentityOptions identity = options.identity;
        if (options.icon)
            identity.icon = readIconFile(*options.icon);
        return packedImage(launcher, program.image ? &*program.image : nullptr, identity);
    }
    PackedImage copied;
    copied.bytes = launcher.bytes();
    return copied;
}

// Figures for the summary line.
struct PackResult {
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t fileSize = 0;
};

// The packed file: the image, the payload, then the PE checksum over both
// once everything is written. Nothing becomes the output before commit().
PackResult writePackedFile(const Options &options, const AppFolder &app, const PackedImage &image,
                           const std::vector<RequestedOption> &requested,
                           const std::optional<AttributeRules> &rules) {
    OutputFile output(options.output);
    ChecksummingSink sink(output);
    PayloadWriter writer(sink, options.compression);
    Progress progress(!options.quiet && standardErrorIsTerminal(), app.totalBytes);
    std::vector<unsigned char> buffer(READ_CHUNK);
    std::vector<PayloadOption> records;
    for (const RequestedOption &option : requested)
        records.push_back(option.record);

    uint64_t streamBytes = END_MARKER_SIZE;
    for (const AppEntry &entry : app.entries)
        streamBytes += entryHeaderSize(entry.name, rules.has_value()) + entry.size;

    writer.writeImage(image.bytes.data(), image.bytes.size());
    writer.beginEntries(records, streamBytes);
    PackResult result;
    for (const AppEntry &entry : app.entries)
        result.bytesIn += packEntry(writer, entry, rules ? &*rules : nullptr, &entry == &app.entries.front(), buffer,
                                    progress);
    writer.finish();
    if (const std::optional<uint64_t> keyOffset = writer.cacheKeyOffset()) {
        const std::string key = writer.cacheKey();
        const std::string placeholder = cacheKeyPlaceholder();
        output.writeAt(*keyOffset, key.data(), key.size());
        sink.amend(*keyOffset, reinterpret_cast<const unsigned char *>(placeholder.data()),
                   reinterpret_cast<const unsigned char *>(key.data()), key.size());
    }
    if (const std::optional<uint64_t> tableOffset = writer.frameTableOffset()) {
        const std::vector<unsigned char> &table = writer.frameTable();
        const std::vector<unsigned char> zeros(table.size());
        output.writeAt(*tableOffset, table.data(), table.size());
        sink.amend(*tableOffset, zeros.data(), table.data(), table.size());
    }
    if (image.checksumOffset != 0) {
        unsigned char checksum[4];
        storeLittle32(checksum, sink.checksum());
        output.writeAt(image.checksumOffset, checksum, sizeof checksum);
    }
    checkInterrupted();
    output.commit();
    progress.clear();
    result.bytesOut = writer.bytesWritten();
    result.fileSize = writer.bytesWritten();
    return result;
}

// The count of links and of left-out files appears only when there are any.
std::string treeFigures(const AppFolder &app) {
    std::string figures;
    if (!app.links.empty())
        figures += ", " + std::to_string(app.links.size()) + (app.links.size() == 1 ? " link" : " links");
    if (app.excludedFiles != 0)
        figures += ", " + std::to_string(app.excludedFiles) + (app.excludedFiles == 1 ? " file" : " files") +
                   " left out by --exclude";
    return figures;
}

// Warnings show even with --quiet: each is about a packed file that may not
// work as the user expects.
void reportPacked(const Options &options, const AppFolder &app, const ProgramInfo &program,
                  const std::vector<std::string> &warnings, const LauncherChoice &choice, const PackedImage &image,
                  const PackResult &result) {
    if (!program.note.empty())
        std::fprintf(stderr, "onefile-pack: %s\n", program.note.c_str());
    for (const std::string &warning : warnings)
        std::fprintf(stderr, "onefile-pack: %s\n", warning.c_str());
    // Bytes out: the whole packed file, launcher included, so that the
    // figure is what the user ships.
    if (!options.quiet)
        std::fprintf(stderr, "onefile-pack: %s: %zu %s, %llu bytes in, %llu bytes out (%.1f%%)%s; %s\n",
                     displayPath(options.output).c_str(), app.entries.size(),
                     app.entries.size() == 1 ? "file" : "files", static_cast<unsigned long long>(result.bytesIn),
                     static_cast<unsigned long long>(result.bytesOut),
                     result.bytesIn == 0 ? 0.0 : 100.0 * result.bytesOut / result.bytesIn, treeFigures(app).c_str(),
                     choice.reason.c_str());
    const Identity &identity = image.identity;
    if (!options.quiet && image.checksumOffset != 0 && identity.executionLevel != "asInvoker")
        std::fprintf(stderr, "onefile-pack: execution level %s: %s\n", identity.executionLevel.c_str(),
                     identity.levelReason.c_str());
    if (result.fileSize > MAX_SIGNABLE_SIZE)
        std::fprintf(stderr, "onefile-pack: warning: %s is larger than 2 GiB; once signed it would not start\n",
                     displayPath(options.output).c_str());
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
    if (options.inspect.mode != InspectMode::None)
        return runInspect(options.inspect);
    catchInterrupts();

    checkProgramFile(options.program);
    InputFile program(options.program);
    const ProgramInfo programInfo = checkProgram(program, requestedSystem(options.launcher));
    const ExcludePatterns excludes(options.excludes);
    std::vector<RequestedOption> requested = requestedOptions(options, programInfo.system);
    const LauncherChoice choice = chooseLauncher(options.launcher, options.program, programInfo);
    const LauncherImage launcher(choice.path);
    checkLauncherFitsProgram(launcher, programInfo);
    checkWindowsOnlyOptions(launcher, options);
    const AppFolder app = listApplication({options.program, options.root, programInfo.system, &excludes,
                                           linksBudget(requested), noLinksReason(launcher)});
    addLinksOption(requested, app);
    const std::optional<AttributeRules> rules = addAttributesOption(requested, launcher);
    std::vector<std::string> warnings = app.warnings;
    for (std::string &warning : originPathWarnings(program, programInfo, app))
        warnings.push_back(std::move(warning));
    for (std::string &warning : packingWarnings(options, program, programInfo, app))
        warnings.push_back(std::move(warning));
    checkOutputPath(options.output, app, launcher.path(), options.force);
    checkLauncherReads(launcher, requested);
    const PackedImage image = launcherImage(launcher, programInfo, options);
    const PackResult result = writePackedFile(options, app, image, requested, rules);
    reportPacked(options, app, programInfo, warnings, choice, image, result);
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
