// The bar above every view: brand, the two links, and the address of this copy's test server.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Link, NavLink } from 'react-router-dom';
import { invoke } from './bridge';

const link_class = ({ isActive }: { isActive: boolean }) =>
  isActive ? 'navbar-link active' : 'navbar-link';

export default function NavBar() {
  const { t } = useTranslation();
  const [ip, setIp] = useState('');
  // The bar lives as long as the page and asks once. The ref outlives the effect's extra
  // unmount and remount in development, and a late answer is still kept.
  const asked = useRef(false);

  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    invoke('get_local_ip').then(
      (answer) => {
        if (typeof answer === 'string') setIp(answer);
      },
      (err: unknown) => console.error(err),
    );
  }, []);

  return (
    <nav className="navbar">
      <Link className="navbar-brand" to="/">
        ⚡ Korimbel
      </Link>
      <div className="navbar-links">
        <NavLink className={link_class} to="/" end>
          {t('nav.home')}
        </NavLink>
        <NavLink className={link_class} to="/history" end>
          {t('nav.history')}
        </NavLink>
      </div>
      <div className="navbar-spacer" />
      {ip !== '' && (
        <div className="server-badge">
          <span className="dot" />
          {t('nav.server', { ip })}
        </div>
      )}
    </nav>
  );
}
