#pragma once

#include <string>
#include <vector>

// The product's own Java runtime in the folder "java" of the install tree.
namespace Util {

// <javafile>/java/<first directory by name whose lower-cased name holds "java" or
// "jdk">/bin/java, or the empty text when there is none. Prints nothing and does not
// check that the launcher exists.
std::string findJavaPath(const std::string& javafile);

// Of the directories in the folder "java", the one findJavaPath takes: the first by name
// whose lower-cased name holds "java" or "jdk"; the empty text when none does.
std::string JavaRuntimeDirectory(std::vector<std::string> directories);

// Runs "<javaPath> -version" and returns the version it reports on standard error; on
// any failure prints why and returns the empty text.
std::string checkJavaPath(const std::string& javaPath);

// The version in the first line of a launcher's version banner, without its surrounding
// double quotes; the empty text when the line has no "version" or fewer than three
// fields.
std::string parseJavaVersion(const std::string& output);

}  // namespace Util
