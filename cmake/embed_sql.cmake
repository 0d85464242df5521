# Joins the migration files (FILES, "|"-separated, in order) into one script and writes it as
# a C++ source holding it as a string_view.
string(REPLACE "|" ";" files "${FILES}")
set(script "")
set(version 0)
foreach(f ${files})
  # Files are named NNNN_what.sql; the last one names the schema version.
  get_filename_component(name ${f} NAME)
  string(REGEX MATCH "^[0-9]+" number "${name}")
  math(EXPR version "${number}")
  file(READ ${f} content)
  string(APPEND script "${content}\n")
endforeach()
file(WRITE ${OUT}.sql "${script}")
file(READ ${OUT}.sql content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUT} "#include <string_view>\nnamespace ravenly::db {\nnamespace {\nconstexpr char kBytes[] = {${bytes} 0};\n}\nextern const std::string_view kMigrationScript{kBytes, sizeof(kBytes) - 1};\nextern const int kSchemaVersion = ${version};\n}\n")
