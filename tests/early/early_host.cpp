// Prints what the constructor of the library it links made of its file calls.
#include <cstdio>

extern char early_report[128];

int main() {
    printf("%s\n", early_report);
    return 0;
}
