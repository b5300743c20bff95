"""Documentation of the compiled module's surface, merged into its type stubs by
tools/generate_stubs.py (the compiled functions carry only their generated signature lines).

Keys: a module attribute ("compute_mbtr"), or "Class.member" for methods and option fields.
A family that joins the module adds its entries here and reruns the generator."""

_BATCH = ("The batch: numbers (int32, N) atomic numbers; positions (float64, N x 3, Angstrom); "
          "cells (float64, S x 3 x 3, rows are lattice vectors); pbc (int32, S x 3, all 1); "
          "offsets (int64, S + 1): structure s owns atoms offsets[s] .. offsets[s+1]-1. "
          "control: an optional ComputeControl to cancel the call or read its progress.")
_THREADS = ("must be >= 0; chooses how neighbour lists are built (1: one pass, other values: "
            "count then fill); both give identical results. Default 0.")
_SPECIES = ("atomic numbers of the species channels; their order is the order of the feature "
            "blocks (never sorted). Default empty.")


def _calculator(family: str, options: str, rows: str) -> dict[str, str]:
    name = f"{family}Calculator"
    return {
        name: f"Computes {rows} from a {options}, which it copies at construction; concurrent "
              f"calls on one calculator run one after another.",
        f"{name}.__init__": f"Keep a private copy of ``options`` ({options}).",
        f"{name}.compute": f"{rows.capitalize()} of a batch as a float64 array. {_BATCH}",
        f"{name}.close": "Make later compute calls fail with RuntimeError; properties keep "
                         "answering. Never fails.",
        f"{name}.closed": "True after close().",
        f"{name}.feature_count": "Width of a row (read-only).",
        f"{name}.species": "The species list of the options, in the given order (read-only).",
        f"{options}.__init__": ("Options with their defaults, any field set by keyword (unknown names and "
                                 "values of the wrong type are a TypeError); fields are also "
                                 "read-write attributes. Options print every field and pickle by "
                                 "field name."),
    }


_GRADIENTS = (
    "Same arguments, checks, messages, cancellation and progress, then strain=False; returns "
    "(values, index, gradients, strain_gradients): values are the plain call's rows bit for "
    "bit; index (G, 2) int64 lists (row, batch atom) pairs sorted, without duplicates; "
    "gradients (G, 3, F) hold d values[row] / d positions[atom] (all periodic images move "
    "together, the cell is fixed); strain_gradients is None, or with strain=True (R, 3, 3, F) "
    "d values / d eps[i, j] under x -> (I + eps) x of positions and cells.")


def _gradients(plain: str, cutoff: str) -> str:
    """The documentation of a gradient entry point beside its plain call `plain`, whose
    atom-centred rows list the centre and every atom with an image within `cutoff`."""
    return (f"The rows of {plain} with their derivatives. " + _GRADIENTS +
            f" A row lists its centre and every atom with an image within {cutoff}. " + _BATCH)

DOCS: dict[str, str] = {
    "__module__": "Veltrane periodic SOAP and ACSF CPU descriptors (compiled core).",
    "CancelledError": "Raised when a computation is stopped through ComputeControl.cancel() "
                      "(message \"descriptor computation cancelled\"); a subclass of Exception, "
                      "not of RuntimeError.",
    "ComputeControl": "Shared between a running computation and other Python threads: cancel "
                      "it, or read its progress in structures.",
    "ComputeControl.__init__": "A control that is not cancelled, with completed = total = 0.",
    "ComputeControl.cancel": "Ask the computation to stop; it raises CancelledError.",
    "ComputeControl.cancelled": "True once cancel() was called (until the next reset).",
    "ComputeControl.completed": "Structures finished so far.",
    "ComputeControl.total": "Structures of the current computation.",
    "ComputeControl.reset": "Clear the cancel flag, set completed to 0 and total to ``total``.",
    "build_neighbor_graph": (
        "Every pair of one periodic structure within ``cutoff`` (Angstrom, inclusive), periodic "
        "images and each atom's own home image included. ``cell`` is 3 x 3 (rows are lattice "
        "vectors), ``pbc`` three 1s. Returns (offsets int64 (N+1), neighbors int32, shifts "
        "int32 (P x 3), vectors float64 (P x 3, centre to neighbour image), distances squared "
        "float64), grouped by centre atom."),
    "compute_coulomb_matrix": (
        "Coulomb matrix per structure: 0.5 Z_i^exponent on the diagonal, Z_i Z_j / |r_i - r_j| "
        "off it (no periodic images), zero-padded to n_atoms_max and flattened by "
        "``permutation`` ('none', 'sorted_l2' or 'eigenspectrum'). One row per structure; "
        "structures without atoms are refused. " + _BATCH),
    "compute_matrix": (
        "Sine (kind 0), Ewald sum (kind 1) or Coulomb (kind 2) matrix per structure, zero-padded "
        "to n_atoms_max and flattened by ``permutation``. exponent > 0: diagonal 0.5 Z^exponent. "
        "Ewald: ``accuracy`` (0..1) sets the cutoffs from the screening ``a`` (1/Angstrom, 0: "
        "from the density) and weight ``w``; ``r_cut`` (Angstrom) and ``g_cut`` (1/Angstrom) "
        "override them together. One row per structure. " + _BATCH),
    "compute_mbtr": (
        "Many-body tensor representation of one k-body term. geometry: 0 atomic number, "
        "1 distance (Angstrom), 2 inverse distance, 3 angle (degrees), 4 cosine; weighting: "
        "0 unity, 1 exp(-scale r) dropped below threshold, 2 1/r^2 within r_cut, 3 smooth "
        "cutoff of exponent sharpness; normalization: 0 none, 1 l2, 2 atom count, 3 Valle-"
        "Oganov. Gaussians of width grid_sigma on grid_n points of [grid_min, grid_max]. Blocks "
        "follow ``species``. One row per structure, or per atom with local=True. " + _BATCH),
    "compute_coulomb_matrix_gradients": (
        "compute_coulomb_matrix with its derivatives: returns (values, index, gradients, strain). "
        "values are compute_coulomb_matrix's rows bit for bit; index (G, 2) int64 lists (row, "
        "batch atom), every atom of each structure; gradients (G, 3, F) are d values[row] / d "
        "positions[atom]; strain (R, 3, 3, F) under x -> (I + eps) x when strain=True, else None. "
        "'none' and 'sorted_l2' keep the order of the evaluated positions; an eigenvalue's "
        "derivative is v^T dM v with v its unit eigenvector. 'random' is refused."),
    "compute_matrix_gradients": (
        "compute_matrix with its derivatives, laid out as compute_coulomb_matrix_gradients; the "
        "sine and Ewald strain derivatives follow the cell (fractional coordinates, reciprocal "
        "lattice, volume and a screening parameter derived from the density)."),
    "compute_mbtr_gradients": (
        "compute_mbtr with its derivatives: returns (values, index, gradients, strain). values "
        "are compute_mbtr's rows bit for bit; index (G, 2) int64 lists (row, batch atom) sorted, "
        "every atom of the structure for a global row, the centre and every atom with an image "
        "within the pairs' reach for a local row; gradients (G, 3, F) are d values[row] / d "
        "positions[atom]; strain (R, 3, 3, F) the derivatives under x -> (I + eps) x of positions "
        "and cells when strain=True, else None. Normalisations (l2, atom count, Valle-Oganov with "
        "the cell volume) are differentiated through; a contribution dropped at the weight "
        "threshold has no derivative."),
    "compute_pyxtal": (
        "PyXtal-compatible per-atom descriptors. kind 0: SO3 power spectrum of a Gaussian "
        "density (width set by alpha, 1/Angstrom^2) on n_max radial functions and degrees up to "
        "l_max; kind 3: SNAP bispectrum (twojmax, rfac0, rmin0, rcutfac, neighbor_weights, "
        "neighbor_radii); other non-zero kinds: SO4 bispectrum up to twojmax with the triple "
        "selection ``diagonal``. cutoff in Angstrom; weight_on and weight_scale weight "
        "neighbours by atomic number. One row per atom. " + _BATCH),
    "compute_featomic_atomic_composition": (
        "Featomic-compatible species counts: one row per structure (per_system) or a one-hot "
        "row per atom, columns in ``species`` order. " + _BATCH),
    "compute_featomic_sorted_distances": (
        "Featomic-compatible sorted neighbour distances (Angstrom) within ``cutoff``: the first "
        "max_neighbors per neighbour species (or merged), padded with cutoff; an atom's own "
        "zero-shift entry is skipped, its periodic images are kept. One row per atom. " + _BATCH),
    "compute_featomic_neighbor_list": (
        "Featomic-compatible pair list within ``cutoff`` (Angstrom): a (P, 9) array of rows "
        "(i, j, shift a, b, c, vector x, y, z, distance) and int64 per-structure offsets. "
        "full_neighbor_list=False keeps j >= i; self_pairs adds each atom's zero-shift row. " + _BATCH),
    "compute_featomic_spherical": (
        "Featomic-compatible expansion of each atom's Gaussian neighbour density (width "
        "density_width, Angstrom, within cutoff) on max_radial+1 orthonormal GTO radial functions "
        "times real spherical harmonics up to max_angular. kind 0/1: expansion (species, l, m, n); "
        "2: radial spectrum; 3: power spectrum (species pair, l, n1, n2); 4: LODE expansion of "
        "the 1/r^exponent potential (exponent 1..9) over |k| < k_cutoff (1/Angstrom) on a radial "
        "basis of radius radial_radius (0: cutoff). One row per atom, one block per centre "
        "species. " + _BATCH),
    "compute_featomic_spherical_by_pair": (
        "Featomic-compatible per-pair expansion: for every neighbour-list entry (images "
        "separately, self pairs included) f_c(r) R_nl(r) Y_lm(r^); returns (values (P, "
        "(max_angular+1)^2 (max_radial+1)), int64 structure offsets, pairs (P, 9)). " + _BATCH),
    "compute_ead": (
        "Embedded-atom-density features per atom: for every (eta [1/Angstrom^2], rs [Angstrom]) "
        "pair and degree w = 0..max_degree, the squared Gaussian densities of the neighbours "
        "within ``cutoff`` (Angstrom, cosine cutoff, weighted by atomic number) summed over "
        "the monomials of degree w (rotation invariant). One row per atom. " + _BATCH),
    "SoapOptions": "Parameters of a SoapCalculator (every field a read-write attribute).",
    "SoapOptions.species": _SPECIES,
    "SoapOptions.r_cut": "Cutoff radius of the radial basis, Angstrom. Default 6.0.",
    "SoapOptions.n_max": "Number of radial functions N. Default 8.",
    "SoapOptions.l_max": "Largest angular degree L. Default 6.",
    "SoapOptions.sigma": "Width of the Gaussian on each neighbour, Angstrom. Default 1.0.",
    "SoapOptions.radial_basis": "0: Gaussian-type basis from alphas/betas; 1: basis tabulated "
                                "on radial_grid. Default 0.",
    "SoapOptions.alphas": "Basis 0: exponents alpha, 1/Angstrom^2, (L+1) N values, index "
                          "l N + n. Default empty.",
    "SoapOptions.betas": "Basis 0: orthonormalisation coefficients, (L+1) N N values, index "
                         "(l N + n) N + n'. Default empty.",
    "SoapOptions.radial_grid": "Basis 1: quadrature radii, Angstrom. Default empty.",
    "SoapOptions.radial_weights": "Basis 1: quadrature weights. Default empty.",
    "SoapOptions.radial_values": "Basis 1: radial functions on the grid, N G values, index "
                                 "n G + k. Default empty.",
    "SoapOptions.weighting_function": "Radial weighting when weighting_has_function: 1 "
                                      "c(1 + 2u^3 - 3u^2)^m (u = r/r0 <= 1), 2 c/(d + u^m), "
                                      "3 c/(d + exp(-u)). Default 0.",
    "SoapOptions.weighting_has_w0": "Give the centre atom's own Gaussian the weight "
                                    "weighting_w0. Default False.",
    "SoapOptions.weighting_has_function": "Weight neighbours by weighting_function. Default "
                                          "False.",
    "SoapOptions.weighting_r0": "Weighting length r0, Angstrom. Default 1.0.",
    "SoapOptions.weighting_c": "Weighting scale c. Default 1.0.",
    "SoapOptions.weighting_d": "Weighting offset d. Default 0.0.",
    "SoapOptions.weighting_m": "Weighting exponent m. Default 1.0.",
    "SoapOptions.weighting_threshold": "Stored only; no computation reads it. Default 0.01.",
    "SoapOptions.weighting_w0": "Weight of the centre atom's own Gaussian. Default 1.0.",
    "SoapOptions.species_weights": "One multiplicative weight per species. Default empty "
                                   "(must be filled).",
    "SoapOptions.compression": "0 all species pairs, 1 one species-weighted density, 2 each "
                               "species against the species sum, 3 each species with itself. "
                               "Default 0.",
    "SoapOptions.inner_average": "Rows are the spectrum of the structure's mean coefficients. "
                                 "Default True.",
    "SoapOptions.outer_average": "Rows are the mean of the atoms' spectra. Default False.",
    "SoapOptions.num_threads": _THREADS,
    "AcsfOptions": "Parameters of an AcsfCalculator (every field a read-write attribute).",
    "AcsfOptions.species": _SPECIES,
    "AcsfOptions.r_cut": "Cutoff radius r_c, Angstrom. Default 6.0.",
    "AcsfOptions.g2_params": "G2 functions, flat (eta [1/Angstrom^2], R_s [Angstrom]) pairs. "
                             "Default empty.",
    "AcsfOptions.g3_params": "G3 functions, one kappa [1/Angstrom] each. Default empty.",
    "AcsfOptions.g4_params": "G4 functions, flat (eta, zeta, lambda) triples. Default empty.",
    "AcsfOptions.g5_params": "G5 functions, flat (eta, zeta, lambda) triples. Default empty.",
    "AcsfOptions.n_g2": "Number of G2 functions: len(g2_params) / 2. Default 0.",
    "AcsfOptions.n_g3": "Number of G3 functions: len(g3_params). Default 0.",
    "AcsfOptions.n_g4": "Number of G4 functions: len(g4_params) / 3. Default 0.",
    "AcsfOptions.n_g5": "Number of G5 functions: len(g5_params) / 3. Default 0.",
    "AcsfOptions.num_threads": _THREADS,
    "MtpOptions": "Parameters of an MtpCalculator (every field a read-write attribute).",
    "MtpOptions.species": _SPECIES,
    "MtpOptions.max_rank": "Highest moment-tensor rank, 0 .. 5. Default 2.",
    "MtpOptions.radial_basis_size": "Number B of Chebyshev polynomials. Default 4.",
    "MtpOptions.radial_funcs_count": "Number F of radial powers. Default 1.",
    "MtpOptions.min_dist": "Inner radius, Angstrom. Default 0.0.",
    "MtpOptions.max_dist": "Cutoff radius, Angstrom. Default 5.0.",
    "MtpOptions.potential_path": "MLIP-2 potential file; empty for the built-in descriptors. "
                                 "Default empty.",
    "MtpOptions.num_threads": _THREADS,
    "MtpCalculator.official_model": "True when a potential file was loaded.",
    "MtpCalculator.official_mlip4": "True for an MLIP-4 potential.",
    "MtpCalculator.official_format": "'MLIP-2', 'MLIP-4', or '' without a potential.",
    "MtpCalculator.official_alpha_moment_mapping": "The potential's alpha_moment_mapping.",
    "MtpCalculator.official_min_dist": "The potential's min_dist, Angstrom (0 without one).",
    "MtpCalculator.official_max_dist": "The potential's max_dist, Angstrom (0 without one).",
    "MtpCalculator.official_radial_basis_size": "The potential's radial_basis_size.",
    "MtpCalculator.official_radial_funcs_count": "The potential's radial_funcs_count.",
    "MtpCalculator.official_radial_basis_type": "The potential's radial basis type.",
    "NepOptions": "Parameters of a NepCalculator (every field a read-write attribute).",
    "NepOptions.model_path": "Path of the NEP model text file. Default empty.",
    "NepOptions.num_threads": "1: one neighbour list per structure; other values: one list for "
                              "the whole batch (identical results). Must be >= 0. Default 0.",
    "NepCalculator.model_path": "The model file's path.",
    "NepCalculator.radial_cutoff": "Radial cutoff of the model, Angstrom.",
    "NepCalculator.angular_cutoff": "Angular cutoff of the model, Angstrom.",
    "NepCalculator.n_max_radial": "Largest radial index of the model.",
    "NepCalculator.n_max_angular": "Largest angular radial index of the model.",
    "NepCalculator.l_max": "Largest angular order of the model.",
}
DOCS.update(_calculator("Soap", "SoapOptions", "SOAP power-spectrum rows (per atom, or per "
                        "structure when either averaging argument is true)"))
DOCS["SoapCalculator.compute"] += (" num_threads is accepted and not used; inner_average/"
                                   "outer_average choose per-structure rows and must agree "
                                   "with the options' averaging.")
DOCS["SoapCalculator.compute_gradients"] = (
    "The rows of compute with their derivatives. " + _GRADIENTS + " A per-atom row lists its "
    "centre and every atom with an image within r_cut + 3.717 sigma (a Gaussian beyond r_cut "
    "still reaches inside it), an averaged row every atom of its structure.")
DOCS.update(_calculator("Acsf", "AcsfOptions", "ACSF rows, one per atom"))
DOCS["AcsfCalculator.compute_gradients"] = _gradients("compute", "r_cut")
DOCS["compute_ead_gradients"] = _gradients("compute_ead", "cutoff")
DOCS["compute_pyxtal_gradients"] = _gradients(
    "compute_pyxtal", "cutoff (SNAP with neighbor_radii: within its pair cutoff (r_i + r_k)·rcutfac); SO3 "
    "derivatives need l_max <= 85")
DOCS["compute_featomic_spherical_gradients"] = (
    _gradients("compute_featomic_spherical", "cutoff") +
    " Every kind has derivatives (kind 1 and unknown codes are the expansion); a LODE row (kind "
    "4) lists every atom of its structure, and its strain derivative follows the reciprocal "
    "lattice and the volume.")
DOCS.update(_calculator("SoapTurbo", "SoapTurboOptions", "turbo-SOAP power-spectrum rows, one "
                        "unit-length row per atom (zeros for atoms of non-central species)"))
_PER_SPECIES = "one value per species, in species order. Default empty."
DOCS.update({
    "SoapTurboOptions": "Parameters of a SoapTurboCalculator (every field a read-write "
                        "attribute). Rows are accurate to 1e-8 up to alpha_max 7; near the cap "
                        "(10, or 11 with basis 1) they carry rounding of about 1e-4.",
    "SoapTurboOptions.species": _SPECIES,
    "SoapTurboOptions.alpha_max": "Radial functions per species, 1 .. 10 (1 .. 11 with basis 1); "
                                  + _PER_SPECIES,
    "SoapTurboOptions.central_species": "Species whose atoms get a row; empty: all. Default empty.",
    "SoapTurboOptions.atom_sigma_r": "Radial Gaussian width at distance 0, Angstrom; "
                                     + _PER_SPECIES,
    "SoapTurboOptions.atom_sigma_r_scaling": "Growth of the radial width per Angstrom of "
                                             "distance; " + _PER_SPECIES,
    "SoapTurboOptions.atom_sigma_t": "Angular Gaussian width at distance 0, Angstrom; "
                                     + _PER_SPECIES,
    "SoapTurboOptions.atom_sigma_t_scaling": "Growth of the angular width per Angstrom of "
                                             "distance; " + _PER_SPECIES,
    "SoapTurboOptions.amplitude_scaling": "Exponent of the decay (1 - 3x^2 + 2x^3) of a "
                                          "neighbour's weight, x = r/rcut_hard, 0: none; "
                                          + _PER_SPECIES,
    "SoapTurboOptions.central_weight": "Weight of an atom's own Gaussian; " + _PER_SPECIES,
    "SoapTurboOptions.l_max": "Largest angular degree L, 0 .. 20. Default 6.",
    "SoapTurboOptions.rcut_hard": "Hard cutoff, Angstrom: nothing at or beyond it contributes. "
                                  "Default 5.0.",
    "SoapTurboOptions.rcut_soft": "Start of the soft region [rcut_soft, rcut_hard], Angstrom. "
                                  "Default 5.0.",
    "SoapTurboOptions.nf": "Sharpness of the soft-region filter, 1e-6 .. 1e6. Default 1.0.",
    "SoapTurboOptions.radial_enhancement": "0 none; 1 or 2 weight neighbours by a polynomial "
                                           "of r/rcut_hard and the width. Default 0.",
    "SoapTurboOptions.basis": "0 polynomial basis; 1 polynomials plus one Gaussian function per "
                              "species. Default 0.",
    "SoapTurboOptions.compression": "'' (or 'off', 'none'), 'trivial', or x_y with x, y in "
                                    "0 .. 2 (equal alpha_max); case is ignored. Default ''.",
    "SoapTurboOptions.num_threads": "Chooses how neighbour lists are built (1: one pass, other "
                                    "values: count then fill); both give identical results. "
                                    "Default 0.",
    "_overlap_inverse_sqrt": "Private helper: the symmetric inverse square root S^(-1/2) of a "
                             "symmetric positive-definite overlap matrix (at most 512 x 512) by "
                             "largest-pivot Jacobi rotations, as used for the radial bases. "
                             "Raises ValueError when an eigenvalue is at most 2^-52.",
    "_vector_math": "Private helper: `function` ('exp', 'erf', 'exp_minus_square' (that is "
                    "exp(-x^2)), 'cos', 'log' or 'pow', whose exponents are the 1-D array y of "
                    "x's length) of every value of the 1-D array x, as a new array, evaluated "
                    "`repeats` times (for timing). mode 'scalar' runs the one-value routine, "
                    "'lanes' four values per step (AVX2 where the CPU has it), 'baseline_lanes' "
                    "the same without AVX2, 'library' the C library's function, 'array' the "
                    "array functions the kernels call ('array_one_exponent': pow with y[0] for "
                    "every value); all but 'library' give the same bits. Raises ValueError for an unknown name, a non-1-D array, "
                    "a y of another length, pow without y, or repeats < 1 or values x repeats "
                    "> 2^32.",
    "_set_soap_scalar_kernel": "Private test hook: True makes SOAP expand one neighbour at a time "
                               "(scalar harmonics, plain accumulation loops) instead of four per "
                               "vector; the rows are the same bits. Process-wide; returns the "
                               "previous setting.",
    "_neighbor_graph_pool": "Private test hook: (bytes, blocks) the calling thread keeps free "
                            "for build_neighbor_graph results, then the bounds on both "
                            "(blocks returned beyond them evict the oldest).",
    "_gradient_result_mappings": "Private test hook: (mappings, bytes) kept from freed gradient "
                                 "results for the index arrays, the same for the gradient blocks, "
                                 "then the bounds on both (per element type; mappings given back "
                                 "beyond them evict the oldest).",
})
DOCS.update(_calculator("C00PSMlff", "C00PSMlffOptions", "C00PS-MLFF rows, one per atom"))
DOCS.update({
    "SoapTurboCalculator.compute_gradients": (
        "compute's rows and their derivatives: (values, index, gradients, strain_gradients) with "
        "values the rows of compute bit for bit, index int64 (G, 2) sorted (row, atom), gradients "
        "(G, 3, F) d values[r, f] / d positions[a, c] (through the compression and the unit-length "
        "scaling), strain_gradients (R, 3, 3, F) d values[r, f] / d eps[i, j] under x -> (I + eps) x "
        "when strain is True, else None. Row i lists atom i and, when its species is central, every "
        "atom with an image within rcut_hard. " + _BATCH),
    "_soap_turbo_radial": "Private test hook: the radial coefficients R_i of a neighbour of species "
                          "position `species` at distance r (Angstrom) and their derivatives "
                          "dR_i/dr, as two lists (zeros where the contribution vanishes).",
    "C00PSMlffCalculator.compute_gradients": (
        "compute's rows and their derivatives: (values, index, gradients, strain_gradients) with "
        "values the rows of compute bit for bit, index int64 (G, 2) sorted (row, atom), gradients "
        "(G, 3, F) d values[r, f] / d positions[a, c] (through the block and super-vector "
        "normalisations), strain_gradients (R, 3, 3, F) d values[r, f] / d eps[i, j] under "
        "x -> (I + eps) x when strain is True, else None. Row i lists atom i and every atom with "
        "an image within r_cut. " + _BATCH),
})
DOCS.update({
    "C00PSMlffCalculator.radial_counts": "Radial functions kept per degree l = 0..l_max (zeros "
                                         "of j_l below the common limit; read-only).",
    "C00PSMlffOptions": "Parameters of a C00PSMlffCalculator (validated at construction).",
    "C00PSMlffOptions.species": _SPECIES,
    "C00PSMlffOptions.r_cut": "Cutoff radius r_c, Angstrom (1e-30..1e30). Default 6.0.",
    "C00PSMlffOptions.n_radial": "Zeros of j_l searched per degree (1..100). Default 8.",
    "C00PSMlffOptions.l_max": "Largest angular degree L (0..50). Default 4.",
    "C00PSMlffOptions.cutoff_function": "0 cosine, 1 cubic switch, 2 polynomial tail, "
                                        "3 damped polynomial. Default 0.",
    "C00PSMlffOptions.include_radial": "Write the two-body (radial) block. Default True.",
    "C00PSMlffOptions.include_angular": "Write the three-body (angular) blocks. Default True.",
    "C00PSMlffOptions.normalize_radial": "Scale the radial block to unit length. Default False.",
    "C00PSMlffOptions.normalize_angular": "Scale the angular block to unit length. Default False.",
    "C00PSMlffOptions.super_vector": "Scale the whole row to unit length. Default False.",
    "C00PSMlffOptions.radial_weight": "Factor on the radial block. Default 1.0.",
    "C00PSMlffOptions.angular_weight": "Factor on the angular block. Default 1.0.",
    "C00PSMlffOptions.exclude_self_interaction": "Leave out the k1 = k2 neighbour terms of the "
                                                 "angular block. Default True.",
    "C00PSMlffOptions.num_threads": _THREADS,
})
DOCS.update(_calculator("Mtp", "MtpOptions", "moment-tensor rows, one per atom"))
DOCS.update(_calculator("Nep", "NepOptions", "NEP descriptor rows, one per atom"))

_GRADIENT_RESULT = (
    "Returns (values, index, gradients, strain_gradients): values are compute's rows bit for bit; "
    "index (G x 2, int64) lists (row, batch atom) pairs sorted by row then atom, the row's centre "
    "and every atom with an image inside a pair cutoff of it; gradients (G x 3 x F) hold "
    "d values[row, f] / d positions[atom, c]; strain_gradients is None, or with strain=True "
    "(R x 3 x 3 x F) the derivatives under x -> (I + eps) x of positions and cells. Same checks, "
    "errors, cancellation and progress as compute.")
DOCS["NepCalculator.compute_gradients"] = ("NEP rows of a batch with their derivatives with respect "
                                           "to the positions (and the strain). " + _GRADIENT_RESULT)
DOCS["MtpCalculator.compute_gradients"] = ("MTP rows of a batch (built-in basis, MLIP-2 or MLIP-4 "
                                           "potential) with their derivatives with respect to the "
                                           "positions (and the strain). " + _GRADIENT_RESULT)
