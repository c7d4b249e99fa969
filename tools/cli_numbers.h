/*
 * Numbers of the command line read with plain messages: sizes in binary units (k, M, G, T = 1024^n, also
 * written KiB, MiB, ...), whole numbers, each within its range. "10GB" is refused rather than read either way.
 */
#ifndef ZANDONFS_TOOLS_CLI_NUMBERS_H
#define ZANDONFS_TOOLS_CLI_NUMBERS_H

#include <stdint.h>

#include <string>

#include <CLI/CLI.hpp>

namespace zandonfs::host {

/* "" and `bytes` set, or what is wrong with `text` ("1.5x: ..."). */
std::string ParseSize(const std::string &text, uint64_t &bytes);
/* "" and `value` set, or what is wrong: digits only. */
std::string ParseWholeNumber(const std::string &text, uint64_t &value);

/* Validators that replace the text with the number they read, so that CLI11 stores it. */
CLI::Validator SizeValue(uint64_t min, uint64_t max);
CLI::Validator WholeNumber(uint64_t min, uint64_t max);

}  // namespace zandonfs::host

#endif
