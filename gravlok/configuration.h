#pragma once
#include <string>
#include <vector>

#include "gravlok/gravlok.h"

namespace gvk {

// Replaces the tables with what the file at path gives, port policy included.
// A file that cannot be opened or read to its end leaves them as they were;
// returns false then, with the reason in *open_error (an OpenedFile error or
// the errno of the failed read) when that is given.
bool load_configuration(Configuration& config, const char* path, int* open_error = nullptr);

// A line that the load skips or reads in a way its writer may not expect.
struct ConfigurationProblem {
  int line_number;   // from 1; 0 for the file itself
  std::string line;  // the line as written, without its line end; the path for the file itself
  std::string why;
};

// Reads the file at path exactly as load_configuration does and names every
// problem, in the order of the lines; empty when the file is clean.
std::vector<ConfigurationProblem> configuration_problems(const char* path);
// The same, reading into config (whose tables then hold what the file gives)
// instead of a Configuration of its own, for callers that check many files.
std::vector<ConfigurationProblem> configuration_problems(const char* path, Configuration& config);

}  // namespace gvk
