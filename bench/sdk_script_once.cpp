// Writes the Corvane SDK download script exactly as the program builds it,
// for download_compare.sh:
//   sdk_script_once <api base> <zip path> <destination folder> <script file>
#include <fstream>
#include <iostream>

#include "toolchain/powershell_script_text.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: sdk_script_once <api base> <zip path> <destination> <script file>\n";
    return 2;
  }
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << brackenmoore::ToScriptFileBytes(
      brackenmoore::BuildCorvaneSdkScript(argv[1], argv[2], argv[3]));
  out.close();
  return out ? 0 : 1;
}
