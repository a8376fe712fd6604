// The rules of a path template such as "%TEMP%\onefile_%PID%_%TIME%", the
// same for every launcher: one left-to-right pass; a variable is a name
// between two percent signs; there is no escape for a literal percent sign
// and no nesting; a variable still open at the end is dropped with its name.
// Which names exist, what their values are and how they are placed is the
// platform half's (static_src/HelpersPathTemplate for Windows).
//
// Written once for any unit type: wchar_t on Windows, char on Linux.
#ifndef ONEFILE_CORE_PATH_TEMPLATE_H
#define ONEFILE_CORE_PATH_TEMPLATE_H

#include "InternalCheck.h"

#include <stddef.h>

// Units of a variable name, its terminator included.
#define TEMPLATE_NAME_CAPACITY 1024

enum TemplatePart { TEMPLATE_END, TEMPLATE_LITERAL, TEMPLATE_VARIABLE };

// Reads the part of the template at *source and moves *source past it: a
// literal unit, stored in *literal; a variable, whose name is stored in name
// (TEMPLATE_NAME_CAPACITY units; the 1024th unit of a name ends the run
// with nothing printed, as the bounded string helpers do, whether or not
// the variable is closed); or the end of the template.
template <typename Unit>
TemplatePart nextTemplatePart(const Unit **source, Unit *literal, Unit (&name)[TEMPLATE_NAME_CAPACITY]) {
    const Unit *at = *source;
    if (*at == 0) {
        return TEMPLATE_END;
    }
    if (*at != '%') {
        *literal = *at;
        *source = at + 1;
        return TEMPLATE_LITERAL;
    }
    size_t length = 0;
    for (at++; *at != 0 && *at != '%'; at++) {
        if (length == TEMPLATE_NAME_CAPACITY - 1) {
            endAbnormally();
        }
        name[length++] = *at;
    }
    name[length] = 0;
    if (*at == 0) {
        *source = at;
        return TEMPLATE_END;
    }
    *source = at + 1;
    return TEMPLATE_VARIABLE;
}

#endif
