/*
 * Stack calls that leave the stack untouched: a push keeps no text, a pop gives null, and the rest
 * return 0.
 */
#include "support/strstack.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

int SS_init(SS_stack* /*stack*/) noexcept { return 0; }
int SS_push(SS_stack* /*stack*/, const char* /*text*/, int /*length*/) noexcept { return 0; }
char* SS_pop(SS_stack* /*stack*/) noexcept { return nullptr; }
int SS_dump(SS_stack* /*stack*/) noexcept { return 0; }
int SS_done(SS_stack* /*stack*/) noexcept { return 0; }
