#include "app/application.hpp"
#include "app/environment.hpp"

#include <iostream>

int main(int argc, char** argv) {
  // Before anything else, so neither the web view nor any other part sees these variables.
  if (const auto removed = korvel::remove_webview2_variables(); !removed) {
    std::cerr << removed.error() << '\n';
    return 1;
  }
  return korvel::run_application(argc, argv);
}
