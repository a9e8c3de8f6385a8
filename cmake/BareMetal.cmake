# Bare-metal tests (the bochs preset): freestanding programs booted from a CD image through
# GRUB on the Bochs emulator, linked with the boot code and runtime of test_support/bare_metal.

# The tools that make and run the images, so that a missing one stops the configure step.
find_program(CMAKE_OBJCOPY objcopy REQUIRED)
find_program(GRUB_MKRESCUE grub-mkrescue REQUIRED)
find_program(XORRISO xorriso REQUIRED) # which grub-mkrescue writes the image with
find_program(BOCHS bochs REQUIRED)

# add_bare_metal_test(NAME SOURCES file... [HOST_PROBE file...])
#
# Links the SOURCES (the test, which defines test_main(), and the code under test) with the
# boot code and runtime into NAME, makes NAME.iso, which boots it, and registers the test
# NAME, which runs that image under Bochs.
#
# HOST_PROBE: the sources of a program for the build machine itself, built and run when the
# image is made; what it prints becomes the image's boot command line, test_main's
# `arguments`, so that the test can leave out what this machine runs natively. With
# BARE_METAL_ALL_KERNELS on, or without a probe, the command line is empty.
function(add_bare_metal_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;HOST_PROBE")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE bare_metal_runtime project_warnings)
  get_target_property(link_script bare_metal_runtime LINK_SCRIPT)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${link_script})

  set(probe true) # the shell's: prints nothing
  set(probe_target)
  if(arg_HOST_PROBE)
    add_executable(${name}_host_probe ${arg_HOST_PROBE})
    target_link_libraries(${name}_host_probe PRIVATE project_warnings)
    if(NOT BARE_METAL_ALL_KERNELS)
      set(probe $<TARGET_FILE:${name}_host_probe>)
      set(probe_target ${name}_host_probe)
    endif()
  endif()

  set(image_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_image)
  file(MAKE_DIRECTORY ${image_dir}/boot/grub)
  # The probe's answer is kept beside the image too, so that the test can tell when it runs
  # on a machine other than the one the image was made on.
  set(probe_answer ${CMAKE_CURRENT_BINARY_DIR}/${name}_host_kernels.txt)
  add_custom_command(
    OUTPUT ${image_dir}/boot/grub/grub.cfg ${probe_answer}
    COMMAND
      sh -c [[arguments=$("$2") && printf '%s\n' "$arguments" > "$4" && printf 'set timeout=0\nmenuentry %s {\n  multiboot /boot/%s.bin %s\n  boot\n}\n' "$1" "$1" "$arguments" > "$3"]]
      sh ${name} ${probe} ${image_dir}/boot/grub/grub.cfg ${probe_answer}
    DEPENDS ${probe_target}
    COMMENT "Writing the boot menu of ${name}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${name}.iso
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${image_dir}/boot/${name}.bin
    # grub-mkrescue's chatter only when it fails.
    COMMAND sh -c [["$1" --output="$2" "$3" 2> "$2.log" || { cat "$2.log" >&2; exit 1; }]] sh
            ${GRUB_MKRESCUE} ${name}.iso ${image_dir}
    DEPENDS ${name} ${image_dir}/boot/grub/grub.cfg
    COMMENT "Making the boot image ${name}.iso"
    VERBATIM)
  add_custom_target(${name}_image ALL DEPENDS ${name}.iso)

  # A kernel left out because the build machine runs it natively would be tested nowhere
  # if the image ran on a machine that lacks it: the probe is asked again first.
  get_target_property(runner bare_metal_runtime RUNNER)
  add_test(
    NAME ${name}
    COMMAND
      sh -c [[now=$("$1") && if [ "$now" != "$(cat "$2")" ]; then echo "this machine runs '$now' natively, but the image leaves out '$(cat "$2")': build it again here" >&2; exit 1; fi && exec "$3" "$4"]]
      sh ${probe} ${probe_answer} ${runner} ${CMAKE_CURRENT_BINARY_DIR}/${name}.iso)
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 ENVIRONMENT BOCHS=${BOCHS})
endfunction()
