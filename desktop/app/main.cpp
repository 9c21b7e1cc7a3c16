#include <cstdlib>

#include "desktop/app/run_desktop_app.h"

int main(int argc, char** argv) { std::exit(qv::desktop::run_desktop_app(argc, argv)); }
