# Writes the OpenAPI document (IN) as a C++ source (OUT) holding it as a
# string_view, so the server serves exactly the description it was built with.
file(READ ${IN} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUT} "#include <string_view>\nnamespace ravenly {\nnamespace {\nconstexpr char kBytes[] = {${bytes} 0};\n}\nextern const std::string_view kOpenApiDocument{kBytes, sizeof(kBytes) - 1};\n}\n")
