/*
 * Passes the arguments, program name included, to Main and returns its status.
 */
#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  return lodemark::app::Main(std::vector<std::string>(argv, argv + argc));
}
