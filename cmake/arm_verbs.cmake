# The tree of the 64-bit Arm build (TARVEX_ARM_VERBS, scripts/build_arm.sh): the verbs back end
# and what it needs, the capture core and the filter-language library, with their tests. The
# verbs back end's shared library takes both from the program that loads it, so the loading test
# runs here too, on the stand-in back end built the same way until the verbs back end is in the
# tree.
add_subdirectory(core)
add_subdirectory(sim/kmod)
add_subdirectory(sim/lemra)
add_subdirectory(sim/verbs)
add_subdirectory(vela)
add_subdirectory(filter)
add_subdirectory(modules/mlx)
foreach(dir support parse filter deliverables mlx)
  add_subdirectory(tests/${dir})
endforeach()
