#include "payload/OptionPlan.h"

#include "PackError.h"
#include "Unicode.h"
#include "payload/CacheKey.h"
#include "payload/RunSettings.h"

#include <algorithm>

std::vector<RequestedOption> requestedOptions(const Options &options, TargetSystem system) {
    std::vector<RequestedOption> requested;
    if (options.formatRecord) {
        const std::string text = std::string("onefile-pack ") + ONEFILE_VERSION;
        requested.push_back({"--format-record", {OPTION_FORMAT_RECORD, {text.begin(), text.end()}}});
    }
    for (PayloadOption &record : runSettingRecords(system, options.arguments, options.variables)) {
        const char *flag = record.kind == OPTION_ARGUMENT        ? "--arg"
                           : record.kind == OPTION_LIST_VARIABLE ? variableFlag(record.value[0])
                                                                 : "--env";
        requested.push_back({flag, std::move(record)});
    }
    // Its value is written in place once the frames it hashes are out.
    if (options.cache) {
        const std::string placeholder = cacheKeyPlaceholder();
        requested.push_back({"--cache", {OPTION_CACHE_KEY, {placeholder.begin(), placeholder.end()}}});
    }
    return requested;
}

// What the links record may take once the other records are in the block:
// the block's content holds "ZOPT", every record with its header, and the
// links record's own header.
size_t linksBudget(const std::vector<RequestedOption> &requested) {
    size_t used = OPTIONS_SIGNATURE_SIZE + OPTIONS_RECORD_HEADER_SIZE;
    for (const RequestedOption &option : requested)
        used += OPTIONS_RECORD_HEADER_SIZE + option.record.value.size();
    if (used >= OPTIONS_BLOCK_LIMIT || requested.size() >= OPTIONS_RECORD_LIMIT)
        return 0;
    return std::min<size_t>(OPTIONS_BLOCK_LIMIT - used, OPTION_VALUE_LIMIT);
}

// A launcher that does not read the links record gets the tree with every
// link followed as a copy.
std::string noLinksReason(const LauncherImage &launcher) {
    const unsigned needed = optionLevel(OPTION_LINKS);
    if (launcher.optionsLevel() >= needed)
        return {};
    return "the launcher " + quoted(launcher.path()) + " reads payload options up to level " +
           std::to_string(launcher.optionsLevel()) + ", and links need level " + std::to_string(needed);
}

void addLinksOption(std::vector<RequestedOption> &requested, const AppFolder &app) {
    if (!app.links.empty())
        requested.push_back({"the tree's symbolic links", linksRecord(app.links)});
}

// A launcher that meets a critical option it does not know refuses the
// whole file on the user's machine: refuse it here instead, while the
// packer can still say which launcher is too old.
void checkLauncherReads(const LauncherImage &launcher, const std::vector<RequestedOption> &requested) {
    for (const RequestedOption &option : requested) {
        const unsigned needed = optionLevel(option.record.kind);
        if (needed > launcher.optionsLevel())
            throw PackError("the launcher " + quoted(launcher.path()) + " reads payload options up to level " +
                            std::to_string(launcher.optionsLevel()) + ", but " + option.flag + " needs level " +
                            std::to_string(needed) + "; use a launcher of this build");
    }
}

// Files keep their times and modes whenever the launcher reads them; an
// older launcher (through --launcher) gets every file with the time of its
// unpacking.
std::optional<AttributeRules> addAttributesOption(std::vector<RequestedOption> &requested,
                                                  const LauncherImage &launcher) {
    if (launcher.optionsLevel() < optionLevel(OPTION_ENTRY_ATTRIBUTES))
        return std::nullopt;
    const AttributeRules rules = attributeRules(launcher.system());
    requested.push_back({"the files' times and modes", {OPTION_ENTRY_ATTRIBUTES, {}}});
    return rules;
}
