// Writes the detailed-logging configuration file and the user-id file as the
// collector does, for checks by independent readers.
#include "LogFiles.h"

#include <iostream>

int main(int argc, char** argv) {
    solvark::WriteLogConfig();
    if (argc > 1) solvark::UserFile().WriteUserFile(argv[1]);
    std::cout << solvark::LogConfigPath() << std::endl;
    return 0;
}
