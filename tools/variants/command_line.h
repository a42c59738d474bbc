// variants' command line: the program's refusals and usage, which every
// verb ends with, and the option parser every verb uses for its own options.
#pragma once

#include <string>

#include "program/options.h"
#include "program/program.h"
#include "program/result.h"

namespace variants {

using program::Error;
using program::exit_ok;
using program::exit_refused;
using program::Result;

// variants as a program: its name, and the usage of every verb.
const program::Program& variants_program();
// The verb being run as a program: named variants, with that verb's usage
// and help (variants_program() when no verb runs).
const program::Program& verb_program();

// "variants: MESSAGE" on stderr; returns exit_refused.
inline int refuse(const std::string& message) { return variants_program().refuse(message); }
// The running verb's usage on stderr after an optional line of why; returns exit_usage.
inline int usage(const std::string& why) { return verb_program().usage(why); }
// The running verb's help on stdout (with no verb, the overview); returns exit_ok.
inline int help() { return verb_program().help(); }

using program::KnownOption;
using program::parse_options;
using program::parse_u64;
using program::ParsedOptions;

}  // namespace variants
