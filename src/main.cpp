/*
 * Hands control to korvanta::run and exits with status 0 once it returns.
 */
#include "app/run.h"

int main() { korvanta::run(); }
