# Links one program with every library the installed package defines: each
# library's dependencies must be found by the package config alone.
# use_test.cmake copies it into a project folder as its CMakeLists.txt (here
# the tree's glob of CMakeLists.txt files would take it for a test package).
cmake_minimum_required(VERSION 3.25)
project(link_all_quenbar_libraries LANGUAGES CXX)

find_package(Quenbar REQUIRED)
get_property(imported DIRECTORY PROPERTY IMPORTED_TARGETS)
list(FILTER imported INCLUDE REGEX "^quenbar::")
foreach(want IN ITEMS quenbar::rlp quenbar::trie quenbar::crypto quenbar::state quenbar::core quenbar::params)
  if(NOT want IN_LIST imported)
    message(FATAL_ERROR "the package lacks ${want}; it has ${imported}")
  endif()
endforeach()
list(REMOVE_ITEM imported quenbar::core_startup)
add_executable(link_all main.cc)
target_link_libraries(link_all PRIVATE ${imported})
