// What the launcher gives the program besides its files: the fixed
// arguments of --arg and the variables of --env, as option records, checked
// here against the limits the launcher holds them to, so that a packed file
// never fails for them on the user's machine.
#ifndef ONEFILE_PACKER_RUN_SETTINGS_H
#define ONEFILE_PACKER_RUN_SETTINGS_H

#include "TargetSystem.h"
#include "payload/PayloadWriter.h"

#include <filesystem>
#include <vector>

// One --env, --env-prepend or --env-append as given: how the variable is
// set (VARIABLE_REPLACES, LIST_VARIABLE_PREPEND or LIST_VARIABLE_APPEND)
// and its NAME=VALUE.
struct VariableSetting {
    unsigned mode;
    std::filesystem::path::string_type text;
};

// The flag that gives a variable of that mode, for messages.
const char *variableFlag(unsigned mode);

// One record per --arg, in order (OPTION_ARGUMENT), then one per --env
// (OPTION_VARIABLE), --env-prepend and --env-append (OPTION_LIST_VARIABLE:
// the mode byte, then NAME=VALUE), in the order given, together held to the
// limits of variables. Throws a usage PackError naming the option and the
// value for text that is not valid Unicode, a brace outside "{dir}", "{{"
// and "}}", a variable without NAME= or with a NAME the launcher cannot set,
// or a text, or a count of them, over its limit; also texts that the
// program's system could not start with, leaving room for the caller's own
// arguments (the limits in RunSettings.cpp, said in the help).
std::vector<PayloadOption> runSettingRecords(TargetSystem system,
                                             const std::vector<std::filesystem::path::string_type> &arguments,
                                             const std::vector<VariableSetting> &variables);

#endif
