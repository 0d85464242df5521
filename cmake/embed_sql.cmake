# Turns a .sql file into a C++ source holding it as a string_view.
file(READ ${IN} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUT} "#include <string_view>\nnamespace ravenly::db {\nnamespace {\nconstexpr char kBytes[] = {${bytes} 0};\n}\nextern const std::string_view kMigrationScript{kBytes, sizeof(kBytes) - 1};\n}\n")
