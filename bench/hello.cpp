#include <iostream>

int main() {
  std::cout << "vesko-helper/1\n";
}
