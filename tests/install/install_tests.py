#!/usr/bin/env python3
"""The toolkit as users get it: manual pages, `cmake --install`, the math library's CMake
package and the Debian package.

Usage: install_tests.py CASE --build DIR --source DIR --scratch DIR --raytracer PATH
                        --version X.Y.Z [--particles] [--consumer-flags FLAGS]
Cases:
  man-pages  every page renders without a warning and matches -help and the docs
  install    installs into a scratch prefix, checks the layout, renders the demo scene with
             the installed program and builds the consumer project against the prefix
  package    builds the .deb with cpack, checks its dependencies, unpacks it with dpkg-deb
             and renders the demo scene with the unpacked program
Exit status 0 on success, 1 on failure, 77 when a tool is missing here (outside CI; in CI
they are required, as scripts/install-deps.sh installs them).
"""

import argparse
import filecmp
import glob
import json
import os
import re
import shutil
import subprocess
import sys

SKIP = 77
DOC_DIR = "share/doc/graphics-toolkit"

# What the consumer project prints; every value is exact in float.
CONSUMER_OUTPUT = "cross -3 6 -3\ninverse regular 1 1 1 1\nproduct 0 0 0 1\n"


class TestFailure(Exception):
    pass


class Skipped(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def need_tools(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if not missing:
        return
    if os.environ.get("CI") == "true":
        raise TestFailure("missing in CI: %s (scripts/install-deps.sh installs them)"
                          % " ".join(missing))
    raise Skipped("%s not installed" % " ".join(missing))


def run(args, cwd=None, env=None):
    """Runs a command to completion; its output, or a failure naming it with its output."""
    result = subprocess.run([str(a) for a in args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise TestFailure("%s exited with %d\n%s%s" % (" ".join(str(a) for a in args),
                                                      result.returncode, result.stdout,
                                                      result.stderr))
    return result


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


# ---------------------------------------------------------------------------------------------
# Manual pages


def man_warnings(page):
    """What `man --warnings -l` says about the page besides the page itself."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    result = subprocess.run(["man", "--warnings", "-l", page], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    check(result.returncode == 0, "man -l %s exited with %d" % (page, result.returncode))
    check("NAME" in result.stdout, "man -l %s rendered no NAME section" % page)
    return result.stderr


def man_section(page_text, name):
    """The lines of a .SH section."""
    match = re.search(r"^\.SH %s\n(.*?)(?=^\.SH |\Z)" % re.escape(name), page_text,
                      re.S | re.M)
    check(match is not None, "no section %s" % name)
    return match.group(1).splitlines()


def man_entries(page_text, section):
    """The tag lines of a section's .TP entries."""
    lines = man_section(page_text, section)
    return [lines[k + 1] for k in range(len(lines) - 1) if lines[k] == ".TP"]


def help_options(usage):
    """Each option entry of the usage text: (its spellings, its operands in lower case)."""
    entries = []
    for line in usage.split("\nOptions:\n", 1)[1].splitlines():
        match = re.match(r"  (-\S.*?)(?:  |$)", line)
        if match:
            spellings = [s.split()[0] for s in match.group(1).split(", ")]
            operands = [w.lower() for w in match.group(1).split(", ")[0].split()[1:]]
            entries.append((spellings, operands))
    return entries


def man_options(page_text):
    """Each .TP entry of OPTIONS in the same form: `.BI \\-size " width height"`."""
    entries = []
    for tag in man_entries(page_text, "OPTIONS"):
        spellings = [s.replace("\\-", "-") for s in re.findall(r"(?:\\-)+[a-z]+", tag)]
        operands = re.search(r'"\s*([^"]*)"', tag) if tag.startswith(".BI") else None
        entries.append((spellings, operands.group(1).lower().split() if operands else []))
    return entries


def markdown_first_column(text, heading):
    """The first cells of the table under a heading, backquotes taken off."""
    section = text.split("\n## %s\n" % heading, 1)[1].split("\n## ", 1)[0]
    cells = [line.split("|")[1].strip() for line in section.splitlines()
             if line.startswith("|") and not line.startswith("|---")]
    return [cell.strip("`") for cell in cells[1:]]


def case_man_pages(args):
    need_tools("man", "groff")
    pages = ["raytracer.1"] + (["particles.1"] if args.particles else [])
    for page in pages:
        path = os.path.join(args.build, "man", page)
        said = man_warnings(path)
        check(said == "", "man --warnings -l %s:\n%s" % (page, said))
        with open(path) as f:
            title = re.search(r"^\.TH .*$", f.read(), re.M).group(0)
        check('"graphics-toolkit %s"' % args.version in title,
              "%s: the title line %r does not carry version %s" % (page, title, args.version))

    # The raytracer page documents exactly the options -help lists, with the same operands.
    usage = run([args.raytracer, "-help"]).stdout.split("\n", 1)[1]
    with open(os.path.join(args.build, "man", "raytracer.1")) as f:
        page = f.read()
    in_help = sorted(help_options(usage))
    in_page = sorted(man_options(page))
    check(len(in_help) >= 7, "too few options found in -help: %s" % in_help)
    check(in_help == in_page, "raytracer.1 OPTIONS differ from -help:\n  -help: %s\n  page:  %s"
          % (in_help, in_page))
    synopsis = "\n".join(man_section(page, "SYNOPSIS")).replace("\\-", "-")
    in_synopsis = set(re.findall(r"(?<![\w-])-[a-z]+", synopsis))
    check(in_synopsis == {spellings[0] for spellings, _ in in_help},
          "raytracer.1 SYNOPSIS names %s, -help %s" % (sorted(in_synopsis),
                                                       sorted(s[0] for s, _ in in_help)))

    # The particles page has the keys and mouse buttons of docs/particles.md.
    if args.particles:
        with open(os.path.join(args.source, "docs", "particles.md")) as f:
            doc = f.read()
        with open(os.path.join(args.build, "man", "particles.1")) as f:
            page = f.read()
        for heading, section in (("Keys", "KEYS"), ("Mouse", "MOUSE")):
            in_doc = [c for c in markdown_first_column(doc, heading) if c != "anything else"]
            in_page = [re.sub(r"^\.B ", "", tag) for tag in man_entries(page, section)]
            check(in_doc == in_page, "particles.1 %s differ from docs/particles.md:\n"
                  "  docs: %s\n  page: %s" % (section, in_doc, in_page))


# ---------------------------------------------------------------------------------------------
# Installed trees


def render_demo(raytracer, scene, folder):
    """Renders the demo scene from a folder of its own; the three images' paths."""
    fresh_dir(folder)
    images = [os.path.join(folder, name) for name in ("demo.png", "depth.png", "normals.png")]
    run([raytracer, "-input", scene, "-size", "96", "96", "-output", images[0],
         "-depth", "9", "18", images[1], "-normals", images[2], "-threads", "2"], cwd=folder)
    return images


def check_renders_like_the_build(args, prefix, scratch):
    """The installed program and scene give the build's images, byte for byte."""
    installed = render_demo(os.path.join(prefix, "bin", "raytracer"),
                            os.path.join(prefix, DOC_DIR, "scenes", "demo.txt"),
                            os.path.join(scratch, "render-installed"))
    built = render_demo(args.raytracer, os.path.join(args.source, "scenes", "demo.txt"),
                        os.path.join(scratch, "render-built"))
    for mine, theirs in zip(installed, built):
        check(filecmp.cmp(mine, theirs, shallow=False),
              "%s differs from the build's render %s" % (mine, theirs))


def check_layout(args, prefix):
    expected = ["bin/raytracer", "lib/libvectormath.a",
                "lib/cmake/vectormath/vectormathConfig.cmake",
                "lib/cmake/vectormath/vectormathConfigVersion.cmake",
                "share/man/man1/raytracer.1", DOC_DIR + "/README.md"]
    if args.particles:
        expected += ["bin/particles", "share/man/man1/particles.1"]
    source = args.source
    expected += ["include/vectormath/" + os.path.basename(h)
                 for h in glob.glob(os.path.join(source, "vectormath", "*.h"))]
    expected += [DOC_DIR + "/docs/" + os.path.basename(d)
                 for d in glob.glob(os.path.join(source, "docs", "*.md"))]
    expected += [DOC_DIR + "/docs/gallery/" + os.path.basename(d)
                 for d in glob.glob(os.path.join(source, "docs", "gallery", "*.png"))]
    expected += [DOC_DIR + "/scenes/" + os.path.basename(s)
                 for s in glob.glob(os.path.join(source, "scenes", "*")) if os.path.isfile(s)]
    missing = [path for path in expected if not os.path.isfile(os.path.join(prefix, path))]
    check(not missing, "missing under %s: %s" % (prefix, " ".join(missing)))
    check(not os.path.exists(os.path.join(prefix, DOC_DIR, "scenes", "tools")),
          "the scene generator scripts were installed")
    for program in ["raytracer"] + (["particles"] if args.particles else []):
        path = os.path.join(prefix, "bin", program)
        check(os.access(path, os.X_OK), "%s is not executable" % path)
        out = run([path, "--version"]).stdout
        check(out.endswith("%s %s\n" % (program, args.version)),
              "%s --version printed %r" % (path, out))


def check_consumer(args, prefix, scratch):
    """Builds tests/install/consumer against the prefix, with -ffast-math in its own flags."""
    build = fresh_dir(os.path.join(scratch, "consumer-build"))
    run(["cmake", "-S", os.path.join(args.source, "tests", "install", "consumer"), "-B", build,
         "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_PREFIX_PATH=" + prefix,
         "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
         "-DCMAKE_CXX_FLAGS=-ffast-math " + args.consumer_flags,
         "-DCMAKE_EXE_LINKER_FLAGS=" + args.consumer_flags, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"])
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        found = re.search(r"^vectormath_DIR:PATH=(.*)$", f.read(), re.M).group(1)
    check(os.path.realpath(found).startswith(os.path.realpath(prefix)),
          "find_package found vectormath in %s, not under %s" % (found, prefix))
    run(["cmake", "--build", build])
    with open(os.path.join(build, "compile_commands.json")) as f:
        command = json.load(f)[0]["command"]
    for flag in ("-ffp-contract=off", "-fno-fast-math"):
        check(flag in command.split(), "the consumer was compiled without %s: %s"
              % (flag, command))
    out = run([os.path.join(build, "consumer")]).stdout
    check(out == CONSUMER_OUTPUT, "the consumer printed %r, not %r" % (out, CONSUMER_OUTPUT))


def case_install(args):
    need_tools("cmake")
    scratch = fresh_dir(os.path.join(args.scratch, "install"))
    prefix = os.path.join(scratch, "prefix")
    run(["cmake", "--install", args.build, "--prefix", prefix])
    check_layout(args, prefix)
    check_renders_like_the_build(args, prefix, scratch)
    check_consumer(args, prefix, scratch)


def case_package(args):
    need_tools("cpack", "dpkg-deb", "dpkg-shlibdeps", "file")
    scratch = fresh_dir(os.path.join(args.scratch, "package"))
    run(["cpack", "--config", os.path.join(args.build, "CPackConfig.cmake"), "-G", "DEB",
         "-B", scratch])
    debs = glob.glob(os.path.join(scratch, "*.deb"))
    check(len(debs) == 1, "cpack made %s, not one .deb" % debs)
    deb = debs[0]

    fields = run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"]).stdout
    check("Package: graphics-toolkit\n" in fields, "package name: %s" % fields)
    check("Version: %s\n" % args.version in fields, "package version: %s" % fields)
    depends = re.search(r"^Depends: (.*)$", fields, re.M)
    check(depends is not None, "the package has no dependencies: %s" % fields)
    names = [d.split()[0] for d in re.split(r"[,|]", depends.group(1))]
    wanted = [("libpng", r"libpng\d")]
    if args.particles:
        wanted += [("freeglut", r"libglut\d|freeglut\d"), ("GL", r"libopengl\d|libgl\d")]
    for what, pattern in wanted:
        check(any(re.match(pattern, n) for n in names),
              "no %s among the dependencies: %s" % (what, depends.group(1)))

    root = fresh_dir(os.path.join(scratch, "root"))
    run(["dpkg-deb", "-x", deb, root])
    prefix = os.path.join(root, "usr")
    check_layout(args, prefix)
    check_renders_like_the_build(args, prefix, scratch)


CASES = {"man-pages": case_man_pages, "install": case_install, "package": case_package}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    for name in ("build", "source", "scratch", "raytracer", "version"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--particles", action="store_true")
    # Flags of the toolkit's own build that a program linking its library needs too (the
    # sanitizers' run-time libraries).
    parser.add_argument("--consumer-flags", default="")
    args = parser.parse_args()
    try:
        CASES[args.case](args)
    except Skipped as reason:
        print("skipped: %s" % reason)
        return SKIP
    except TestFailure as failure:
        print("FAILED: %s" % failure)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
