// onefile-pack: a run, step by step. Packs a program and its folder into one
// executable for the program's system; the command line is in CommandLine,
// the format in core/PayloadFormat.h, the payload options in payload/OptionPlan.
#include "CommandLine.h"
#include "FileIo.h"
#include "LauncherChoice.h"
#include "LauncherImage.h"
#include "OutputChecks.h"
#include "PackError.h"
#include "PackSummary.h"
#include "PackWarnings.h"
#include "PackedFileWriter.h"
#include "PackedImage.h"
#include "Unicode.h"
#include "payload/AppFolder.h"
#include "payload/ExcludePatterns.h"
#include "payload/OptionPlan.h"
#include "program/OriginPaths.h"

#include <zstd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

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
