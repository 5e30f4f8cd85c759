/*
 * Gives callers one shared MIME_globals object, and defines an init call and setters that ignore
 * their argument, return 0 and leave that object untouched, so they can run in any order.
 */
#include "engine/mime.h"

#include <cstdio>

// Built on the first call, under the language's guard against concurrent first calls; later calls
// return the same object. Changes made through the reference are not locked here.
MIME_globals& MIME_get_globals() noexcept { static MIME_globals g; return g; }
int MIME_init() noexcept { return 0; }
int MIME_set_debug(int /*level*/) noexcept { return 0; }
int MIME_set_quiet(int /*level*/) noexcept { return 0; }
int MIME_set_verbose(int /*level*/) noexcept { return 0; }
int MIME_set_verbose_oldstyle(int /*level*/) noexcept { return 0; }
int MIME_set_verbose_contenttype(int /*level*/) noexcept { return 0; }
// The callback is neither stored nor called here.
int MIME_set_report_callback(MIME_report_fn /*fn*/) noexcept { return 0; }
int MIME_set_recursion_max(int /*level*/) noexcept { return 0; }
int MIME_set_decode_tnef(int /*flag*/) noexcept { return 0; }
int MIME_set_decode_ole(int /*flag*/) noexcept { return 0; }
int MIME_set_decode_uudecode(int /*flag*/) noexcept { return 0; }
int MIME_set_decode_base64(int /*flag*/) noexcept { return 0; }
int MIME_set_decode_qp(int /*flag*/) noexcept { return 0; }
int MIME_set_decode_doublecr(int /*flag*/) noexcept { return 0; }
int MIME_set_decode_mht(int /*flag*/) noexcept { return 0; }
int MIME_set_qmail_bounce(int /*flag*/) noexcept { return 0; }
int MIME_set_blankfileprefix(const char* /*prefix*/) noexcept { return 0; }
int MIME_set_dumpheaders(int /*flag*/) noexcept { return 0; }
// The pointer is not read or kept, so the caller's string need not outlive the call.
int MIME_set_headersname(const char* /*name*/) noexcept { return 0; }
int MIME_set_no_nameless(int /*flag*/) noexcept { return 0; }
int MIME_set_unique_names(int /*flag*/) noexcept { return 0; }
int MIME_set_paranoid(int /*flag*/) noexcept { return 0; }
int MIME_set_mailbox(int /*flag*/) noexcept { return 0; }
int MIME_set_name_by_type(int /*flag*/) noexcept { return 0; }
