#include "shell/app.h"

int main(int argc, char** argv) { return ktl::app_main(argc, argv); }
