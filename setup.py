"""Builds tavre._native with the project's CMake (the engine linked into the module)."""
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DTAVRE_PYTHON=ON",
                               "-DTAVRE_BUILD_TESTS=OFF", "-DTAVRE_BUILD_TOOLS=OFF", "-DTAVRE_BUILD_BENCH=OFF",
                               f"-DPython_EXECUTABLE={sys.executable}"])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(8, os.cpu_count() or 1)))
        subprocess.check_call(["cmake", "--build", build, "--target", "tavre_python", "-j", jobs])
        built = os.path.join(build, "python", "tavre", os.path.basename(self.get_ext_filename(ext.name)))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[Extension("tavre._native", sources=[])], cmdclass={"build_ext": CMakeBuild},
      # Apart from the CMake build folders (build*/) of the same tree.
      options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}})
