/*
 * Ignores the command line and exits with the result of one fixed MIME_unpack call.
 */
#include "engine/mime.h"

int main(int, char**) { return MIME_unpack(".", "-", 0); }
