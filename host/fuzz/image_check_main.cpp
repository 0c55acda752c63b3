// image_check itself, its main renamed so that the fuzz target can call it like the build does.
#define main image_check_main
#include "image_check.cpp"
