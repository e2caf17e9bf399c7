#' Hunting spiders in a Dutch dune area
#'
#' Counts of 12 species of hunting spiders (Lycosidae and Ctenidae) caught in
#' pitfall traps at 28 sites of a dune area in the Netherlands, with six
#' environmental variables of the sites. A standard example of multivariate
#' counts with many zeros (between 2 and 22 zero counts per species).
#'
#' @format A list with two components:
#' \describe{
#'   \item{`abund`}{A 28 x 12 integer matrix of counts, one row per site and
#'     one column per species: `Alopacce` (\emph{Alopecosa accentuata}),
#'     `Alopcune` (\emph{A. cuneata}), `Alopfabr` (\emph{A. fabrilis}),
#'     `Arctlute` (\emph{Arctosa lutetiana}), `Arctperi` (\emph{A. perita}),
#'     `Auloalbi` (\emph{Aulonia albimana}), `Pardlugu` (\emph{Pardosa
#'     lugubris}), `Pardmont` (\emph{P. monticola}), `Pardnigr` (\emph{P.
#'     nigriceps}), `Pardpull` (\emph{P. pullata}), `Trocterr`
#'     (\emph{Trochosa terricola}) and `Zoraspin` (\emph{Zora spinimana}).}
#'   \item{`x`}{A data frame with 28 rows of site covariates, each on the
#'     scale \eqn{\log(v + 1)} of the original measurement \eqn{v}:
#'     \describe{
#'       \item{`WaterCon`}{percentage of dry soil mass.}
#'       \item{`BareSand`}{percentage cover of bare sand.}
#'       \item{`FallTwig`}{percentage cover of fallen leaves and twigs.}
#'       \item{`CoveMoss`}{percentage cover of the moss layer.}
#'       \item{`CoveHerb`}{percentage cover of the herb layer.}
#'       \item{`ReflLux`}{reflection of the soil surface with cloudless sky.}
#'     }}
#' }
#' The rows of `abund` and `x` are the same sites in the same order.
#'
#' @source van der Aart, P. J. M. and Smeenk-Enserink, N. (1975) Correlations
#'   between distributions of hunting spiders (Lycosidae, Ctenidae) and
#'   environmental characteristics in a dune area. \emph{Netherlands Journal of
#'   Zoology} \bold{25}, 1--45.
#'
#'   Shipped here from the copy `hspider` in the package \pkg{VGAM} (a data
#'   frame with the covariates in its first six and the counts in its last
#'   twelve columns), reshaped into counts and covariates; \pkg{VGAM} is not
#'   needed to use it.
#' @examples
#' data(hspider)
#' dim(hspider$abund)
#' colSums(hspider$abund == 0)
#' head(hspider$x)
#' @keywords datasets
"hspider"
