// The payload options a run writes: the records the command line asks for,
// the room left for the links record, and the launcher's options level
// checked against them, so that the packer refuses what the launcher would.
#ifndef ONEFILE_PACKER_OPTION_PLAN_H
#define ONEFILE_PACKER_OPTION_PLAN_H

#include "CommandLine.h"
#include "LauncherImage.h"
#include "payload/AppFolder.h"
#include "payload/EntryAttributes.h"
#include "payload/PayloadWriter.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// A record of the payload's options block, with the packer option that
// asked for it.
struct RequestedOption {
    const char *flag;
    PayloadOption record;
};

// The records the command line asks for; the links record, which the tree
// decides, comes after them (addLinksOption).
std::vector<RequestedOption> requestedOptions(const Options &options, TargetSystem system);

// What the links record may take once the other records are in the block.
size_t linksBudget(const std::vector<RequestedOption> &requested);

// Why the tree's links are followed as copies rather than kept: empty when
// the launcher reads the links record.
std::string noLinksReason(const LauncherImage &launcher);

void addLinksOption(std::vector<RequestedOption> &requested, const AppFolder &app);

// Refuses a critical record that the launcher does not read.
void checkLauncherReads(const LauncherImage &launcher, const std::vector<RequestedOption> &requested);

// Adds the entry attributes record when the launcher reads it, and returns
// the rules by which each file's attributes are taken.
std::optional<AttributeRules> addAttributesOption(std::vector<RequestedOption> &requested,
                                                  const LauncherImage &launcher);

#endif
