// The driver: from the command line to a run or a watch.
#pragma once

namespace qj {

// Parses the arguments that follow the program name, checks the root, chooses the threads,
// prints the banner and runs once or watches. Returns the exit status.
int runMain(int argc, char** argv);

}  // namespace qj
