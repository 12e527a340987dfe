// The wplx commands. Each takes the words after its name and returns the
// exit code.
#ifndef WPLX_TOOLS_COMMANDS_H_
#define WPLX_TOOLS_COMMANDS_H_

#include <span>

namespace wplx::cli {

int RunSearchCommand(std::span<char* const> words);
int RunLookupCommand(std::span<char* const> words);
int RunInfoCommand(std::span<char* const> words);
int RunStatusCommand(std::span<char* const> words);
int RunPrintCommand(std::span<char* const> words);
int RunResetCommand(std::span<char* const> words);

}  // namespace wplx::cli

#endif  // WPLX_TOOLS_COMMANDS_H_
