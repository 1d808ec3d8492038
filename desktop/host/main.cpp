// vannodore-pellax: the desktop program.
#include "context/app_context.hpp"
#include "startup.hpp"

int main(int argc, char** argv) { pellax_desktop::process_entry(argc, argv, pellax_desktop::build_app_context); }
