#include "app/application.hpp"
#include "app/environment.hpp"

#include <iostream>

int main(int argc, char** argv) {
  // Before anything else, so neither the web view nor any other part sees these variables.
  if (const auto error = korvel::remove_webview2_variables()) {
    std::cerr << *error << '\n';
    return 1;
  }
  return korvel::run_application(argc, argv);
}
