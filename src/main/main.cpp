/*
 * Hands the arguments, program name included, to run_service, returning its status.
 */
#include <string_view>
#include <vector>

#include "main/startup.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv, argv + argc);
    return vellgard::run_service(args);
}
