# The one version of the project: --version, the manual and the package.
set(LUMPFORGE_VERSION 1.0.0)
