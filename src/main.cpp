// The process entry: everything starts in run().
#include "src/lib/run.hpp"

int main(int argc, char** argv) { return velto::run(argc, argv); }
