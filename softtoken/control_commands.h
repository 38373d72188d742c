// The commands of tarnel-softtoken: create, insert, remove, list, set, demo, readers, delete.
// Each returns the process exit code; errors are one line on the error stream.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tarnel::softtoken {

int RunControlCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarnel::softtoken
