#include "PackedImage.h"

#include "PackError.h"
#include "Unicode.h"
#include "identity/IconFile.h"
#include "pe/PeResources.h"
#include "pe/PeWriter.h"

namespace fs = std::filesystem;

// The Windows launcher image with the program's identity in its resources.
// A program that is no PE image adds nothing (run() refuses a Linux program
// under a Windows launcher before it gets here).
static PackedImage packedImage(const LauncherImage &launcher, const PeImage *program, const IdentityOptions &options) {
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
