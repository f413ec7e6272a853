// The main of every benchmark program that links tovelin_bench_support
// without a main of its own.
#include "RatioReport.h"

int main(int argc, char** argv) { return tovelin_bench::RatioReport::runMain(argc, argv); }
