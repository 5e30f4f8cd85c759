#include "support/ffget.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

int FFGET_loneCR = 0;
int FFGET_doubleCR = 0;

void FFGET_attach(FFGET_FILE* /*f*/, std::FILE* /*stream*/) noexcept {}
int FFGET_getnewblock(FFGET_FILE* /*f*/) noexcept { return 0; }
char* FFGET_fgets(char* /*line*/, int /*max_size*/, FFGET_FILE* /*f*/) noexcept { return nullptr; }
int FFGET_getc(FFGET_FILE* /*f*/) noexcept { return 0; }
int FFGET_getbyte(FFGET_FILE* /*f*/) noexcept { return 0; }
int FFGET_ungetc(FFGET_FILE* /*f*/, int /*c*/) noexcept { return 0; }
int FFGET_rawgets(FFGET_FILE* /*f*/, char* /*buf*/, int /*max*/) noexcept { return 0; }
int FFGET_feof(const FFGET_FILE* /*f*/) noexcept { return 0; }
void FFGET_set_cr_linebreak(int /*value*/) noexcept {}
void FFGET_set_debug(int /*level*/) noexcept {}
