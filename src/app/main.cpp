// Entry point of BrackenmooreRecompSetup.exe (GUI subsystem, no console).

#include <windows.h>

#include "app/run_modes.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
  return brackenmoore::RunProgram(instance, show_command);
}
